// TPClient: the server side of one accepted client connection. Besides the packet connection it
// keeps the login state (user, rights, the challenge of this connection), the monitor-events
// flag and an outgoing queue of change notifications that its own sender thread (TTXThread)
// delivers, so that the handler raising a notification never waits for a send.
//
// Threads: the login state is written by the reader thread before it reads anything (the
// challenge, with the greeting) and afterwards only by this connection's processing thread,
// which runs one request at a time; it needs no lock. The monitor-events flag and the queue are
// also touched by other connections' handlers (NotifyChange) and the sender thread: the flag is
// atomic, the queue has its own lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/guid.h"
#include "foundation/threads.h"
#include "messaging/xml_client.h"
#include "server/rights.h"

namespace lm {

class TPClient;

// The sender thread of one connection: waits for a wake-up (or 5000 ms), then sends every
// queued packet in queue order, each at most once; a failed send ends the round until the next
// wake-up.
class TTXThread final : public TBaseThread {
public:
    static constexpr std::int64_t kWaitMs = 5000;

    // Started at once.
    explicit TTXThread(TPClient& connection);
    // Stop.
    ~TTXThread() override;

    void Wake();
    // Asks the thread to end, wakes it and waits for it. Idempotent.
    void Stop();

private:
    void Execute() override;

    TPClient& m_connection;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_woken = false;     // guarded by m_lock
    bool m_stopping = false;  // guarded by m_lock
};

class TPClient final : public TXMLClient {
public:
    // Five minutes without traffic close a client connection (the default of the setting
    // IdleTimeoutSeconds).
    static constexpr std::int64_t kIdleTimeoutMs = 300000;
    // The largest frame taken before a login has succeeded: a login and a noop are small, and
    // a stranger must not make the server hold the frame limit's worth of memory.
    static constexpr std::int64_t kLoginFrameBytes = 64 * 1024;

    TPClient();
    // Ends the connection's threads, then the sender thread; queued packets are freed unsent.
    ~TPClient() override;

    // Appends the packet to the outgoing queue (which owns it from now on) and wakes the sender.
    void Queue(std::unique_ptr<TXMLPacket> packet);
    // The next queued packet, or null when the queue is empty (sender thread).
    std::unique_ptr<TXMLPacket> TakeQueued();

    // Login state (processing thread; the challenge is set before the reader reads).
    bool IsLoggedIn() const { return m_userId != 0; }
    std::int64_t UserId() const { return m_userId; }
    const std::string& UserName() const { return m_userName; }
    const TGUID& UserGUID() const { return m_userGUID; }
    const std::string& Challenge() const { return m_challenge; }
    const TRightsFlags& Rights() const { return m_rights; }
    TRightsFlags& Rights() { return m_rights; }
    void SetChallenge(std::string challenge) { m_challenge = std::move(challenge); }
    // Also lifts the frame limit from kLoginFrameBytes to the connection's own.
    void SetUser(std::int64_t id, std::string name, const TGUID& guid);
    // The GUID of the project server whose sync run logged in on this connection (all-zero for
    // any other client): what it pushes is not pushed back to it.
    const TGUID& PeerServerGUID() const { return m_peerServerGUID; }
    void SetPeerServerGUID(const TGUID& guid) { m_peerServerGUID = guid; }
    // Back to "not logged in, no rights" (the challenge stays) and to kLoginFrameBytes.
    void ClearLogin();

    bool MonitorEvents() const { return m_monitorEvents.load(); }
    void SetMonitorEvents() { m_monitorEvents = true; }

    // What the connection sends first, run on its reader thread before anything is read (so a
    // greeting that waits for the database never holds up the listener). Set before the reader
    // starts.
    using TGreeting = std::function<void(TPClient& connection)>;
    void SetGreeting(TGreeting greeting) { m_greeting = std::move(greeting); }

protected:
    void ReaderStarted() override;

private:
    TGreeting m_greeting;
    // The frame limit once logged in (the one the server set; read when the reader starts).
    std::int64_t m_loggedInFrameBytes = 0;
    std::int64_t m_userId = 0;
    std::string m_challenge;
    TRightsFlags m_rights;
    std::string m_userName;
    TGUID m_userGUID;
    TGUID m_peerServerGUID;

    std::mutex m_queueLock;
    std::deque<std::unique_ptr<TXMLPacket>> m_queue;  // guarded by m_queueLock
    std::atomic<bool> m_monitorEvents{false};
    // Last member: started once everything it reads exists, ended first.
    std::unique_ptr<TTXThread> m_sender;
};

}  // namespace lm
