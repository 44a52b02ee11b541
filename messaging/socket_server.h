// TSocketServer: a listening TCP server. The listener thread accepts sockets and creates one
// connection object per socket (the connection factory; TSocketClient by default); the server
// keeps them in its connection list, which owns them. A connection whose reader thread has
// ended leaves the list (client-disconnected handler) and is freed by the time-out thread or
// by Stop, never by its own thread. The time-out thread runs once per second: Tick, then the
// idle time-out of every connection that is not busy; a busy one whose send has moved no byte
// for its idle time-out is closed.
//
// Locks: the server lock (recursive) guards the list, the ids and the time-out pass; a
// connection's send lock is only ever taken after it. Handlers run on the listener thread
// (connected, under the server lock), on reader threads (disconnected, under the server lock)
// and on the caller's thread (listen state). Stop and the destructor must not be called from
// a handler or from a connection's threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/ds_socket.h"

namespace lm {

class TSocketClient;
class TSocketServer;

// The listener: owns the listening socket.
class TServerThread final {
public:
    TServerThread(TSocketServer& server, std::unique_ptr<TdsSocket> socket);
    ~TServerThread();  // Stop
    TServerThread(const TServerThread&) = delete;
    TServerThread& operator=(const TServerThread&) = delete;

    void Start();
    // Closes the listening socket and waits for the thread.
    void Stop();

private:
    void Run();

    static constexpr std::int64_t kFirstBackoffMs = 10;
    static constexpr std::int64_t kMaxBackoffMs = 1000;

    TSocketServer& m_server;
    std::unique_ptr<TdsSocket> m_socket;
    std::atomic<bool> m_stop{false};
    std::mutex m_waitLock;  // with m_wake: the back-off wait, cut short by Stop
    std::condition_variable m_wake;
    std::thread m_thread;
};

// The once-per-pass (1000 ms by default) time-out thread.
class TTimeoutThread final {
public:
    explicit TTimeoutThread(TSocketServer& server);
    ~TTimeoutThread();  // Stop
    TTimeoutThread(const TTimeoutThread&) = delete;
    TTimeoutThread& operator=(const TTimeoutThread&) = delete;

    void Stop();
    // Runs a pass soon (used when a connection has ended and waits to be freed).
    void Wake();

private:
    void Run();

    TSocketServer& m_server;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;   // guarded by m_lock
    bool m_woken = false;  // guarded by m_lock
    std::thread m_thread;
};

class TSocketServer {
public:
    enum TListenState : int { kStopped = 0, kStarting = 1, kListening = 2, kFailed = 3 };

    using TConnectionFactory = std::function<std::unique_ptr<TSocketClient>()>;
    using TClientHandler = std::function<void(TSocketClient&)>;
    using TListenStateHandler = std::function<void(int state, const std::string& message)>;
    using TClientCountHandler = std::function<void(std::size_t count)>;

    static constexpr std::int64_t kDefaultTimeoutPassMs = 1000;

    explicit TSocketServer(bool noDelay = true);
    // Stop, then ends the time-out thread.
    virtual ~TSocketServer();
    TSocketServer(const TSocketServer&) = delete;
    TSocketServer& operator=(const TSocketServer&) = delete;

    // Stop, then listens on the port of the bind address (0 = any free port; Port() tells
    // which).
    // False with LastErrorMessage() "error creating socket", "unable to bind socket to port" or
    // "unable to set socket to listen".
    bool Start(std::uint16_t port);
    // Stops listening, disconnects every connection and returns once all of them are freed.
    void Stop();
    bool IsStopped() const { return m_stopped.load(); }

    void Lock() { m_lock.lock(); }
    void Unlock() { m_lock.unlock(); }
    std::recursive_mutex& ServerLock() { return m_lock; }
    // The caller holds the server lock while it uses these and the connection returned.
    std::size_t ClientCount() const;
    TSocketClient* Client(std::size_t index) const;

    std::uint16_t Port() const { return m_port.load(); }
    std::string LastErrorMessage() const;

    void SetConnectionFactory(TConnectionFactory factory) { m_factory = std::move(factory); }
    bool HasConnectionFactory() const { return static_cast<bool>(m_factory); }
    void SetOnClientConnected(TClientHandler handler) { m_onConnected = std::move(handler); }
    void SetOnClientDisconnected(TClientHandler handler) { m_onDisconnected = std::move(handler); }
    void SetOnListenState(TListenStateHandler handler) { m_onListenState = std::move(handler); }
    void SetOnClientCount(TClientCountHandler handler) { m_onClientCount = std::move(handler); }
    void SetTimeoutPass(std::int64_t ms) { m_timeoutPass = ms; }
    // The IPv4 address to listen on, in host byte order; 0 (the default) is every interface.
    // Takes effect at the next Start.
    void SetBindAddress(std::uint32_t address) { m_bindAddress = address; }
    // The listening socket's buffer size, which accepted connections inherit (see
    // TSocketClient::SetBufferSize); before Start.
    void SetBufferSize(int size) { m_bufferSize = size; }
    std::int64_t TimeoutPassMs() const { return m_timeoutPass.load(); }
    // The most connections held at once (0, the default: no limit). A connection accepted
    // beyond it is closed at once, with a log line.
    void SetMaxConnections(std::size_t count) { m_maxConnections = count; }
    // The send time-out of every connection accepted from now on (0, the default: none): a
    // send that moves no byte for this long ends the connection.
    void SetSendTimeout(std::int64_t ms) { m_sendTimeout = ms; }

protected:
    // Called once per time-out pass, under the server lock.
    virtual void Tick() {}
    // A new connection object for an accepted socket (the factory when set).
    virtual std::unique_ptr<TSocketClient> CreateConnection();
    // Stop, then ends the time-out thread; a subclass that overrides Tick or CreateConnection
    // calls it first in its destructor. Idempotent.
    void Shutdown();

private:
    friend class TServerThread;
    friend class TTimeoutThread;
    friend class TSocketClient;

    void ReportListenState(int state, const std::string& message);
    void AddAccepted(std::unique_ptr<TdsSocket> socket);
    // From a connection's reader thread once its loop has ended.
    void ConnectionEnded(TSocketClient& client);
    // Frees the connections whose reader has ended. Not under the server lock.
    void Reap();
    void TimeoutPass();
    bool AllFreed() const;

    std::atomic<bool> m_stopped{true};
    const bool m_noDelay;
    std::unique_ptr<TServerThread> m_listener;
    mutable std::recursive_mutex m_lock;
    std::vector<std::unique_ptr<TSocketClient>> m_clients;   // guarded by m_lock
    std::vector<std::unique_ptr<TSocketClient>> m_finished;  // guarded by m_lock
    int m_reaping = 0;                                       // guarded by m_lock
    std::uint32_t m_nextId = 0;                              // guarded by m_lock
    std::string m_lastError;                                 // guarded by m_lock
    std::atomic<std::uint16_t> m_port{0};
    std::atomic<std::uint32_t> m_bindAddress{0};
    std::atomic<int> m_bufferSize{TdsSocket::kDefaultBufferSize};
    std::atomic<std::int64_t> m_timeoutPass{kDefaultTimeoutPassMs};
    std::atomic<std::size_t> m_maxConnections{0};
    std::atomic<std::int64_t> m_sendTimeout{0};
    static constexpr std::int64_t kRefusalLogMs = 60000;
    std::int64_t m_lastRefusalLog = 0;  // listener thread only
    std::uint64_t m_refused = 0;        // listener thread only
    TConnectionFactory m_factory;
    TClientHandler m_onConnected;
    TClientHandler m_onDisconnected;
    TListenStateHandler m_onListenState;
    TClientCountHandler m_onClientCount;
    std::unique_ptr<TTimeoutThread> m_timeoutThread;
};

}  // namespace lm
