/*
 * Accepts TCP connections and keeps each as a TSocketClient until its reader ends. TServerThread
 * accepts on the listening socket and hands each socket to AddAccepted, which builds the
 * connection (through m_factory when set), numbers it, lists it in m_clients and starts its
 * reader. When a reader ends, ConnectionEnded moves the connection to m_finished and wakes
 * TTimeoutThread, which reaps it; on its timed passes that thread also closes idle or stalled
 * connections. Connections are freed only by Reap, after Shutdown has stopped their threads, and
 * Stop waits until nothing is listed, finished or being reaped.
 */
#include "messaging/socket_server.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "foundation/log_file.h"
#include "foundation/threads.h"
#include "messaging/socket_client.h"
#include "messaging/tick_count.h"

namespace lm {

namespace {

// Handlers are optional, and what they throw stays here.
template <typename THandler, typename... TArgs>
void CallHandler(const THandler& handler, TArgs&&... args) {
    if (handler) {
        try {
            handler(std::forward<TArgs>(args)...);
        } catch (...) {
        }
    }
}

}  // namespace

// ---- TServerThread ----

TServerThread::TServerThread(TSocketServer& server, std::unique_ptr<TdsSocket> socket)
    : m_server(server), m_socket(std::move(socket)) {}

TServerThread::~TServerThread() {
    Stop();
}

void TServerThread::Start() {
    m_thread = std::thread([this] { Run(); });
}

// m_stop is set under m_waitLock so a Run about to wait on m_wake cannot miss the notification.
void TServerThread::Stop() {
    {
        std::lock_guard guard(m_waitLock);
        m_stop = true;
    }
    m_wake.notify_all();
    // Shutting a listening socket down makes a blocked accept return.
    m_socket->Close();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void TServerThread::Run() {
    SetCurrentThreadName("Listener");
    m_server.ReportListenState(TSocketServer::kListening, {});
    // An accept that fails (no descriptor or memory left, for instance) never ends the
    // listener: it is logged once per run of failures and retried after a back-off that grows
    // to kMaxBackoffMs; connections waiting meanwhile stay in the listen queue.
    std::int64_t backoff = 0;
    while (!m_stop) {
        std::unique_ptr<TdsSocket> accepted;
        try {
            accepted = m_socket->Accept();
        } catch (...) {
        }
        // Rechecked after Accept returns, since Stop ends a blocked accept by closing the socket.
        if (m_stop) {
            break;
        }
        if (accepted) {
            if (backoff > 0) {
                Log("Accepting connections again on port " + std::to_string(m_server.Port()));
                backoff = 0;
            }
            try {
                m_server.AddAccepted(std::move(accepted));
            } catch (...) {
            }
            continue;
        }
        const int error = m_socket->LastError();
        m_socket->ClearError();
        if (backoff == 0) {
            Log("Error accepting a connection on port " + std::to_string(m_server.Port()) + ": " +
                std::strerror(error) + "; retrying");
        }
        // The back-off runs kFirstBackoffMs, twice that, four times that, and so on, capped at
        // kMaxBackoffMs.
        backoff = std::min<std::int64_t>(std::max<std::int64_t>(backoff * 2, kFirstBackoffMs),
                                         kMaxBackoffMs);
        std::unique_lock guard(m_waitLock);
        m_wake.wait_for(guard, std::chrono::milliseconds(backoff),
                        [this] { return m_stop.load(); });
    }
    // Reached whenever the loop ends, Stop included; Stop reports kStopped after it.
    m_server.ReportListenState(TSocketServer::kFailed, {});
}

// ---- TTimeoutThread ----

TTimeoutThread::TTimeoutThread(TSocketServer& server)
    : m_server(server), m_thread([this] { Run(); }) {}

TTimeoutThread::~TTimeoutThread() {
    Stop();
}

void TTimeoutThread::Stop() {
    {
        std::lock_guard guard(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void TTimeoutThread::Wake() {
    {
        std::lock_guard guard(m_lock);
        m_woken = true;
    }
    m_wake.notify_all();
}

void TTimeoutThread::Run() {
    SetCurrentThreadName("TimeoutThread");
    // m_lock is held except while the server is called: Reap joins reader threads whose
    // ConnectionEnded calls Wake, which takes m_lock, so holding it there would deadlock.
    std::unique_lock guard(m_lock);
    while (!m_stop) {
        m_wake.wait_for(guard, std::chrono::milliseconds(m_server.TimeoutPassMs()),
                        [this] { return m_stop || m_woken; });
        if (m_stop) {
            break;
        }
        const bool woken = m_woken;
        m_woken = false;
        guard.unlock();
        m_server.Reap();
        // A wake from Wake only reaps; the idle checks run only when the wait ran its full
        // interval.
        if (!woken) {
            m_server.TimeoutPass();
        }
        guard.lock();
    }
}

// ---- TSocketServer ----

TSocketServer::TSocketServer(bool noDelay) : m_noDelay(noDelay) {}

TSocketServer::~TSocketServer() {
    Shutdown();
}

// Stop frees every listed connection; destroying the timeout thread joins it, and the last Reap
// frees anything it left in m_finished.
void TSocketServer::Shutdown() {
    Stop();
    m_timeoutThread.reset();
    Reap();
}

std::unique_ptr<TSocketClient> TSocketServer::CreateConnection() {
    if (m_factory) {
        return m_factory();
    }
    return std::make_unique<TSocketClient>();
}

void TSocketServer::ReportListenState(int state, const std::string& message) {
    CallHandler(m_onListenState, state, message);
}

// Stop comes first, so a second Start replaces the listener; the timeout thread is made once and
// outlives Stop.
bool TSocketServer::Start(std::uint16_t port) {
    Stop();
    ReportListenState(kStarting, "starting");
    if (!m_timeoutThread) {
        m_timeoutThread = std::make_unique<TTimeoutThread>(*this);
    }
    // Each failure stores its message for LastErrorMessage and reports kFailed; Start then returns
    // false.
    auto fail = [this](const std::string& message) {
        {
            std::lock_guard guard(m_lock);
            m_lastError = message;
        }
        ReportListenState(kFailed, message);
        return false;
    };
    auto socket = std::make_unique<TdsSocket>();
    socket->SetNoDelay(m_noDelay);
    socket->SetBufferSize(m_bufferSize.load());
    if (!socket->Open()) {
        return fail("error creating socket");
    }
    socket->SetLocal(m_bindAddress.load(), port);
    if (!socket->Bind()) {
        return fail("unable to bind socket to port");
    }
    if (!socket->Listen()) {
        return fail("unable to set socket to listen");
    }
    // The port is read back from the bound socket rather than taken from the argument.
    m_port = socket->LocalPort();
    {
        std::lock_guard guard(m_lock);
        m_lastError.clear();
    }
    m_stopped = false;
    m_listener = std::make_unique<TServerThread>(*this, std::move(socket));
    m_listener->Start();
    return true;
}

void TSocketServer::Stop() {
    if (m_listener) {
        m_listener->Stop();
    }
    {
        std::lock_guard guard(m_lock);
        // Disconnect of an accepted connection closes its socket but does not join its reader, so
        // holding m_lock here does not stall a reader that needs it in ConnectionEnded.
        for (auto& client : m_clients) {
            client->Disconnect();
        }
    }
    // Readers that end move their connections to m_finished; Reap frees them, and the loop polls
    // every 5 ms until nothing is listed, finished or being reaped.
    while (!AllFreed()) {
        Reap();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (m_listener) {
        m_listener.reset();
        ReportListenState(kStopped, LastErrorMessage());
    }
    m_stopped = true;
}

bool TSocketServer::AllFreed() const {
    std::lock_guard guard(m_lock);
    return m_clients.empty() && m_finished.empty() && m_reaping == 0;
}

std::size_t TSocketServer::ClientCount() const {
    std::lock_guard guard(m_lock);
    return m_clients.size();
}

TSocketClient* TSocketServer::Client(std::size_t index) const {
    std::lock_guard guard(m_lock);
    return index < m_clients.size() ? m_clients[index].get() : nullptr;
}

std::string TSocketServer::LastErrorMessage() const {
    std::lock_guard guard(m_lock);
    return m_lastError;
}

void TSocketServer::AddAccepted(std::unique_ptr<TdsSocket> socket) {
    const std::size_t limit = m_maxConnections.load();
    if (limit > 0 && ClientCount() >= limit) {
        // Closed at once: the peer sees the end instead of waiting for a greeting. One log line
        // per burst of refusals (at most one a minute), with the number refused since.
        ++m_refused;
        const std::int64_t now = TickCount();
        // Example: the first refusal logs "1 refused" and resets the count; two more within
        // kRefusalLogMs are only counted; the next one after that logs "3 refused".
        if (m_lastRefusalLog == 0 || TickDiff(now, m_lastRefusalLog) >= kRefusalLogMs) {
            Log("Refusing connection from " + TdsSocket::AddressToString(socket->RemoteAddress()) +
                ": MaxConnections (" + std::to_string(limit) + ") reached; " +
                std::to_string(m_refused) + " refused since the last report");
            m_lastRefusalLog = now;
            m_refused = 0;
        }
        socket->Close();
        return;
    }
    if (m_sendTimeout.load() > 0) {
        socket->SetSendTimeout(m_sendTimeout.load());
    }
    std::unique_ptr<TSocketClient> client = CreateConnection();
    // Attached before it is listed, so IsAccepted is true before the reader starts.
    client->AttachAccepted(this, std::move(socket));
    TSocketClient& ref = *client;
    {
        std::lock_guard guard(m_lock);
        // Ids skip 0 when the counter wraps: after the largest uint32 value the next id is 1.
        if (++m_nextId == 0) {
            m_nextId = 1;
        }
        ref.SetId(m_nextId);
        m_clients.push_back(std::move(client));
        // Both handlers run under m_lock, so they must not call back into the server's locking
        // members.
        CallHandler(m_onClientCount, m_clients.size());
        CallHandler(m_onConnected, ref);
        // Started under the lock: Stop cannot disconnect the connection before its reader runs.
        ref.StartReader();
    }
}

// Called on the connection's own reader thread as its last act, so the connection is moved to
// m_finished rather than freed; Wake has the timeout thread reap it soon.
void TSocketServer::ConnectionEnded(TSocketClient& client) {
    {
        std::lock_guard guard(m_lock);
        for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
            if (it->get() == &client) {
                m_finished.push_back(std::move(*it));
                m_clients.erase(it);
                break;
            }
        }
        CallHandler(m_onClientCount, m_clients.size());
        CallHandler(m_onDisconnected, client);
    }
    if (m_timeoutThread) {
        m_timeoutThread->Wake();
    }
}

void TSocketServer::Reap() {
    std::vector<std::unique_ptr<TSocketClient>> finished;
    {
        std::lock_guard guard(m_lock);
        finished.swap(m_finished);
        // m_reaping keeps AllFreed false while these connections are shut down outside the lock.
        ++m_reaping;
    }
    // Every thread of a connection ends before any of it is freed: a processing thread may
    // still be handling a request that reads members of a connection subclass.
    for (auto& client : finished) {
        // Shutdown joins the reader threads, which may take m_lock in ConnectionEnded, so it runs
        // outside the lock.
        client->Shutdown();
    }
    finished.clear();
    std::lock_guard guard(m_lock);
    --m_reaping;
}

void TSocketServer::TimeoutPass() {
    std::lock_guard guard(m_lock);
    try {
        Tick();
        const std::int64_t now = TickCount();
        for (std::size_t i = 0; i < m_clients.size(); ++i) {
            TSocketClient& client = *m_clients[i];
            // Example: with an idle time-out of 60000 ms, a connection not busy and silent for
            // 61000 ms gets IdleTimeout under its send lock, so the event does not cut into a
            // packet being sent.
            if (!client.IsBusy()) {
                if (TickDiff(now, client.LastActivity()) > client.IdleTimeoutMs()) {
                    std::lock_guard sendGuard(client.SendLock());
                    client.IdleTimeout();
                }
                continue;
            }
            // A busy connection may be handling a long request; but one whose send has moved
            // no byte for the idle time-out has a peer that stopped reading: closing the socket
            // ends the send (the send lock is held by that send, so it is not taken here).
            if (const auto socket = client.Socket()) {
                // A non-zero SendingSince older than the idle time-out closes the socket; 61500 ms
                // without progress logs as "61 s".
                const std::int64_t since = socket->SendingSince();
                if (since != 0 && TickDiff(now, since) > client.IdleTimeoutMs()) {
                    Log("Closing connection from " + client.Host() + ": it has taken no data for " +
                        std::to_string(TickDiff(now, since) / 1000) + " s");
                    socket->Close();
                }
            }
        }
    } catch (...) {
    }
}

}  // namespace lm
