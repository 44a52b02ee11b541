// TManagerConnection: the manager's one connection to a project server.
//
// Every operation (open, close, request) is a job on ONE ordered queue, run by the
// connection's own worker thread, so the window thread never blocks on the network. A request
// that has a reply is awaited before the next job runs; its reply is the next packet that
// arrives (change notifications aside), and its type is checked against the types the caller
// names. A missing reply (after ReplyTimeoutMs) or a reply of another type means the connection
// is out of step: it is closed, so that a late answer is never taken for the answer to a later
// request. Replies are thus always paired with their request.
//
// Login: on `serverinfo` the worker sends `login` with the challenge proof and `roles` "0";
// a successful `msg` reply gives the rights from its `roles` child (none when it is missing).
// After the login the connection asks for change notifications ("monitorevents").
//
// Threads: the events and the done callbacks run on the worker thread or on the messaging
// client's threads, never on the caller's; they must hand their work over (the GUI posts it to
// its own thread). They are never called after the destructor has begun. The destructor
// drops the queued jobs, closes the connection and joins every thread.
#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/core/records.h"
#include "messaging/xml_client.h"
#include "messaging/xml_packet.h"

namespace lm {

// What a request came to.
enum class TReplyStatus {
    kOk,            // sent; for an awaited request the reply reports success
    kRefused,       // the reply reports a failure (its text in TReply::message)
    kNoReply,       // no reply in time, or the connection went meanwhile (connection reset)
    kWrongType,     // a reply of an unexpected type (connection reset)
    kNotConnected,  // not logged in; nothing was sent
    kUnsupported,   // the server does not know the command (RequestIfKnown only)
};

struct TReply {
    TReplyStatus status = TReplyStatus::kNotConnected;
    std::int64_t result = -1;            // CheckReply's value: >= 0 on success
    QString message;                     // why it failed; empty on success
    std::shared_ptr<TXMLPacket> packet;  // the reply, when one came
    bool ok() const { return status == TReplyStatus::kOk && result >= 0; }
};

// The reading of a reply: a `success` reply gives its `result` (0 when missing); a `msg`
// reply with `success` "1" gives 0; anything else is a failure whose text is the reply's
// `message` child, else its `msg` child, else its subtype (the error reply), else
// kUnknownError. No reply at all is a failure with kUnknownError. Pure.
inline constexpr const char* kUnknownError =
    "An unknown error has occurred while executing this action.";
TReply CheckReply(const TXMLPacket* reply);

class TManagerConnection final {
public:
    static constexpr std::int64_t kDefaultReplyTimeoutMs = 10000;
    static constexpr std::int64_t kConnectTimeoutMs = 10000;

    struct TEvents {
        std::function<void(const QString& text)> status;
        std::function<void(const TServerInfo& info)> serverInfo;
        std::function<void(std::uint32_t rights)> loggedIn;
        std::function<void(const QString& message)> loginRefused;
        std::function<void(const QString& text)> connectFailed;
        // lost: the connection ended without Close (server gone, reply missing, reset).
        std::function<void(bool lost)> disconnected;
        std::function<void(const QString& kind, const QString& detail)> changed;
    };
    using TDone = std::function<void(TReply reply)>;

    explicit TManagerConnection(TEvents events);
    ~TManagerConnection();
    TManagerConnection(const TManagerConnection&) = delete;
    TManagerConnection& operator=(const TManagerConnection&) = delete;

    // Queues: close any open connection, connect, wait for `serverinfo`, log in.
    void Open(const QString& host, std::uint16_t port, const QString& userName,
              const QString& passwordDigest);
    // Queues: close the connection (the disconnected event then reports lost = false).
    void Close();
    // Queues the request. replyTypes: the list reply types that answer it ("success" for a
    // change); a refusal (`msg`) and the error reply are always accepted as its answer. Empty
    // replyTypes: the request has no reply and is done once sent. done may be empty.
    void Request(std::unique_ptr<TXMLPacket> request, std::vector<std::string> replyTypes,
                 TDone done = {});

    // As Request, for a command an older server may not know (it answers an unknown command
    // with nothing): a "getroles" follows the request, and when its reply comes first the
    // request was skipped: kUnsupported, and the connection stays as it was.
    void RequestIfKnown(std::unique_ptr<TXMLPacket> request, std::vector<std::string> replyTypes,
                        TDone done);

    // Jobs queued or running.
    std::size_t Pending() const;
    bool LoggedIn() const { return m_loggedIn.load(); }
    void SetReplyTimeout(std::int64_t ms) { m_replyTimeoutMs = ms; }
    std::int64_t ReplyTimeoutMs() const { return m_replyTimeoutMs.load(); }

private:
    using TJob = std::function<void()>;
    void Post(TJob job);
    void WorkerLoop();
    void RunOpen(const QString& host, std::uint16_t port, const QString& userName,
                 const QString& passwordDigest);
    void RunRequest(TXMLPacket& request, const std::vector<std::string>& replyTypes,
                    const TDone& done, bool probe = false);
    // The next packet of the inbox, waiting at most timeoutMs; null on time-out or when the
    // connection has ended.
    std::unique_ptr<TXMLPacket> NextPacket(std::int64_t timeoutMs);
    void Reset();
    void Emit(const std::function<void()>& call);

    TEvents m_events;
    std::atomic<std::int64_t> m_replyTimeoutMs{kDefaultReplyTimeoutMs};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_loggedIn{false};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_closing{false};  // a Close or Reset is under way: not "lost"

    mutable std::mutex m_jobLock;
    std::condition_variable m_jobWake;
    std::deque<TJob> m_jobs;  // guarded by m_jobLock
    bool m_running = false;   // guarded by m_jobLock

    std::mutex m_inboxLock;
    std::condition_variable m_inboxWake;
    std::deque<std::unique_ptr<TXMLPacket>> m_inbox;  // guarded by m_inboxLock
    std::uint64_t m_generation = 0;                   // guarded by m_inboxLock; +1 per end

    TXMLClient m_client;
    std::thread m_worker;  // last: started when everything else exists
};

}  // namespace lm
