// TSocketClient: one TCP connection with its reader thread. The same class serves outgoing
// connections (Connect / ConnectAsync, optional automatic reconnect, keep-alive) and the
// server side of accepted connections (AttachAccepted; owned by the TSocketServer's list).
// It knows nothing about packets: subclasses (TXMLClient) override the virtual events.
//
// Threads: the reader thread calls ReaderStarted, DataAvailable, KeepAliveDue, RequestTimedOut
// and, when the connection ends, Disconnected; Connect's caller (or a connect thread of
// ConnectAsync) calls Connected, ConnectFailed and LookupFailed; the process-wide reconnect
// pool thread calls ReconnectDue; the server's time-out thread calls IdleTimeout while holding
// the server lock and this connection's send lock. Exceptions from every event are swallowed.
//
// Destruction: a subclass whose overrides may still be called by those threads calls
// Shutdown() first in its own destructor, so that no thread reaches a half-destroyed object.
// An event handler must not destroy its own connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/ds_socket.h"

namespace lm {

class TSocketServer;
class TReconnectPool;
class TSocketClient;

// The reader thread of one connection, reading one socket. It is never freed on its own
// thread: a reader replaced by a Connect made from its own events is retired and joined later
// by another thread.
class TReader final {
public:
    TReader(TSocketClient& connection, std::shared_ptr<TdsSocket> socket);
    ~TReader();  // joins (a contract violation on the reader thread itself detaches instead)
    TReader(const TReader&) = delete;
    TReader& operator=(const TReader&) = delete;

    // The reader running on the calling thread, if any.
    static TReader* Current();

    void Start();
    void RequestStop() { m_stop = true; }
    bool StopRequested() const { return m_stop.load(); }
    bool IsCurrentThread() const { return Current() == this; }
    void Join();
    TSocketClient& Connection() const { return m_connection; }
    const std::shared_ptr<TdsSocket>& Socket() const { return m_socket; }
    // Marks the end of this reader's connection as reported (by the reader when it ends, or
    // by a Connect made from one of its events); returns whether it had been marked before.
    bool Retire() { return m_retired.exchange(true); }
    // The thread has left every member of the connection; joining it does not block.
    bool Finished() const { return m_finished.load(); }

private:
    TSocketClient& m_connection;
    const std::shared_ptr<TdsSocket> m_socket;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_retired{false};
    std::atomic<bool> m_finished{false};
    std::thread m_thread;
};

// One connect of ConnectAsync, chained after the connect started before it.
struct TConnectThread {
    std::shared_ptr<TConnectThread> predecessor;  // guarded by the connect lock
    TConnectThread* successor = nullptr;          // guarded by the connect lock
    std::atomic<bool> finished{false};
    std::thread thread;
};

class TSocketClient {
public:
    enum TState : int { kConnected = 0, kLookingUp = 1, kConnecting = 2, kDisconnected = 3 };

    static constexpr std::int64_t kDefaultIdleTimeoutMs = 60000;
    static constexpr std::int64_t kDefaultKeepAliveMs = 10000;
    static constexpr std::int64_t kDefaultReconnectDelayMs = 2000;
    static constexpr std::int64_t kDefaultReaderWaitMs = 5000;

    TSocketClient();
    virtual ~TSocketClient();
    TSocketClient(const TSocketClient&) = delete;
    TSocketClient& operator=(const TSocketClient&) = delete;

    // Outgoing connections only (false for accepted ones). Blocking: resolves the host,
    // connects, starts the reader and calls Connected; on failure the failure events run and,
    // with auto-reconnect, a retry is scheduled. Any thread may call it, also from an event
    // of this connection's reader: the old connection's Disconnected then runs at once and its
    // reader ends when the event returns. Of Connect calls that overlap, the last one started
    // wins; an earlier one returns false without further events.
    bool Connect(const std::string& host, std::uint16_t port);
    // Runs Disconnect + Connect on a new thread; connects started this way run strictly one
    // after the other, in call order.
    void ConnectAsync(const std::string& host, std::uint16_t port);
    // Closes the connection and suppresses automatic reconnects until the next Connect. For an
    // outgoing connection it also waits for the reader thread (unless called on it). Called
    // on the reader thread, it does not wait for a ReconnectDue that is running meanwhile.
    virtual void Disconnect();

    // The send lock, held for the whole of one packet send.
    void Lock() { m_sendLock.lock(); }
    void Unlock() { m_sendLock.unlock(); }
    std::recursive_mutex& SendLock() { return m_sendLock; }

    void BeginRequest(std::int64_t timeoutMs);
    void EndRequest() { m_requestTimeout = 0; }
    void Touch();
    void BeginBusy() { ++m_busy; }
    void EndBusy() { --m_busy; }
    bool IsBusy() const { return m_busy.load() > 0; }

    // Used by the listener: takes the accepted socket and calls Attached. The reader starts
    // with StartReader once the server has registered the connection.
    void AttachAccepted(TSocketServer* server, std::unique_ptr<TdsSocket> socket);
    void StartReader();

    void SetState(int state);
    int State() const { return m_state.load(); }
    bool IsConnected() const;
    // The current socket (may be null before the first Connect). Callers keep the returned
    // reference while they use it.
    std::shared_ptr<TdsSocket> Socket() const;
    // On a reader thread of this connection, the socket that reader reads (DataAvailable
    // reads from it: a reader being stopped may outlive its socket's place in Socket()); on
    // any other thread, Socket().
    std::shared_ptr<TdsSocket> ReaderSocket() const;

    std::uint32_t Id() const { return m_id; }
    void SetId(std::uint32_t id) { m_id = id; }
    TSocketServer* Server() const { return m_server; }
    bool IsAccepted() const { return m_server != nullptr; }
    std::int64_t LastActivity() const { return m_lastActivity.load(); }
    std::string Host() const;
    std::uint16_t Port() const { return m_port.load(); }

    // Settings (defaults: idle 60000 ms, keep-alive 10000 ms, reconnect delay 2000 ms, reader
    // wait 5000 ms, auto-reconnect off, no-delay on).
    void SetIdleTimeout(std::int64_t ms) { m_idleTimeout = ms; }
    std::int64_t IdleTimeoutMs() const { return m_idleTimeout.load(); }
    void SetKeepAliveInterval(std::int64_t ms) { m_keepAlive = ms; }
    // Values of 100 or less are ignored.
    void SetReconnectDelay(std::int64_t ms);
    std::int64_t ReconnectDelay() const { return m_reconnectDelay.load(); }
    void SetReaderWait(std::int64_t ms) { m_readerWait = ms; }
    void SetAutoReconnect(bool on) { m_autoReconnect = on; }
    bool AutoReconnect() const { return m_autoReconnect.load(); }
    void SetNoDelay(bool on) { m_noDelay = on; }
    // The socket's buffer size (TdsSocket::SetBufferSize): 8192 or less leaves the kernel's
    // send and receive buffers to the kernel, which grows them with the traffic.
    void SetBufferSize(int size) { m_bufferSize = size; }
    // How long Connect waits for the connection to be made; negative (the default) waits as
    // long as the system does.
    void SetConnectTimeout(std::int64_t ms) { m_connectTimeout = ms; }
    // Why the last Connect failed, in words ("connection refused", "timed out after 5 s",
    // "host name not found: ..."); empty after a successful one.
    std::string LastConnectError() const;

protected:
    virtual void ReaderStarted() {}
    virtual void Attached() {}
    virtual void Disconnected() {}
    virtual void ConnectFailed() {}
    virtual void LookupFailed() {}
    // The socket is readable: the subclass reads and parses.
    virtual void DataAvailable() {}
    virtual void IdleTimeout() { Disconnect(); }
    virtual void Connected() {}
    virtual void KeepAliveDue() {}
    virtual void ReconnectDue() {}
    virtual void StateChanged() {}
    virtual void RequestTimedOut() {}

    // Stops every thread that may call into this object: leaves the reconnect pool, waits for
    // pending connect threads and disconnects. Idempotent. The server calls it on a finished
    // connection before freeing it, so that no thread of the connection outlives the members
    // of a subclass.
    virtual void Shutdown();
    bool ClosedByOwner() const { return m_closedByOwner.load(); }
    bool IsDestroying() const { return m_destroying.load(); }
    // True when called on a reader thread of this connection (also one that a Connect made
    // from its events has replaced).
    bool OnReaderThread() const;

private:
    friend class TReader;
    friend class TReconnectPool;
    friend class TSocketServer;

    void ReaderLoop(TReader& reader);
    void ScheduleReconnect();
    void RunConnectThread(const std::shared_ptr<TConnectThread>& self, const std::string& host,
                          std::uint16_t port);
    void FailConnect();
    void SetLastConnectError(std::string text);
    // False when a later Connect has started since `generation`.
    bool IsLatestConnect(std::uint64_t generation) const;
    // Publishes the socket, or the new reader for it, unless a later Connect has started.
    bool PublishSocket(const std::shared_ptr<TdsSocket>& socket, std::uint64_t generation);
    bool PublishReader(const std::shared_ptr<TdsSocket>& socket, std::uint64_t generation);
    // Joins the retired readers (all, or only those that have finished), never the caller's.
    void JoinRetiredReaders(bool finishedOnly);

    std::uint32_t m_id = 0;
    TSocketServer* m_server = nullptr;

    mutable std::mutex m_socketLock;
    std::shared_ptr<TdsSocket> m_socket;  // guarded by m_socketLock
    std::unique_ptr<TReader> m_reader;    // guarded by m_socketLock
    // Readers replaced by a Connect made on their own thread, waiting to be joined.
    std::vector<std::unique_ptr<TReader>> m_retired;  // guarded by m_socketLock
    std::uint64_t m_connectGeneration = 0;            // guarded by m_socketLock
    std::string m_host;                               // guarded by m_socketLock
    std::atomic<std::uint16_t> m_port{0};

    std::atomic<int> m_state{kDisconnected};
    std::atomic<std::int64_t> m_lastActivity;
    std::atomic<std::int64_t> m_idleTimeout{kDefaultIdleTimeoutMs};
    std::atomic<std::int64_t> m_keepAlive{kDefaultKeepAliveMs};
    std::atomic<std::int64_t> m_requestStart{0};
    std::atomic<std::int64_t> m_requestTimeout{0};
    std::atomic<std::int64_t> m_readerWait{kDefaultReaderWaitMs};
    std::recursive_mutex m_sendLock;
    std::atomic<int> m_busy{0};

    std::atomic<bool> m_destroying{false};
    std::mutex m_connectLock;
    std::shared_ptr<TConnectThread> m_lastConnect;                  // guarded by m_connectLock
    std::vector<std::shared_ptr<TConnectThread>> m_connectThreads;  // guarded by m_connectLock

    std::atomic<bool> m_closedByOwner{false};
    std::atomic<bool> m_autoReconnect{false};
    std::atomic<std::int64_t> m_reconnectDelay{kDefaultReconnectDelayMs};
    bool m_noDelay = true;
    std::atomic<int> m_bufferSize{TdsSocket::kDefaultBufferSize};
    std::atomic<std::int64_t> m_connectTimeout{-1};
    std::string m_lastConnectError;  // guarded by m_socketLock

    // Pool bookkeeping, guarded by the pool's lock.
    bool m_inPool = false;
    std::int64_t m_reconnectDue = 0;
    std::shared_ptr<TReconnectPool> m_pool;
};

}  // namespace lm
