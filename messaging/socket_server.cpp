#include "messaging/socket_server.h"

#include <chrono>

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

void TServerThread::Stop() {
    m_stop = true;
    // Shutting a listening socket down makes a blocked accept return.
    m_socket->Close();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void TServerThread::Run() {
    SetCurrentThreadName("Listener");
    m_server.ReportListenState(TSocketServer::kListening, {});
    while (!m_stop && m_socket->LastError() == 0) {
        try {
            auto accepted = m_socket->Accept();
            if (accepted && !m_stop) {
                m_server.AddAccepted(std::move(accepted));
            }
        } catch (...) {
        }
    }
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

bool TSocketServer::Start(std::uint16_t port) {
    Stop();
    ReportListenState(kStarting, "starting");
    if (!m_timeoutThread) {
        m_timeoutThread = std::make_unique<TTimeoutThread>(*this);
    }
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
        for (auto& client : m_clients) {
            client->Disconnect();
        }
    }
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
    std::unique_ptr<TSocketClient> client = CreateConnection();
    client->AttachAccepted(this, std::move(socket));
    TSocketClient& ref = *client;
    {
        std::lock_guard guard(m_lock);
        if (++m_nextId == 0) {
            m_nextId = 1;
        }
        ref.SetId(m_nextId);
        m_clients.push_back(std::move(client));
        CallHandler(m_onClientCount, m_clients.size());
        CallHandler(m_onConnected, ref);
        // Started under the lock: Stop cannot disconnect the connection before its reader runs.
        ref.StartReader();
    }
}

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
        ++m_reaping;
    }
    // Every thread of a connection ends before any of it is freed: a processing thread may
    // still be handling a request that reads members of a connection subclass.
    for (auto& client : finished) {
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
            if (!client.IsBusy() && TickDiff(now, client.LastActivity()) > client.IdleTimeoutMs()) {
                std::lock_guard sendGuard(client.SendLock());
                client.IdleTimeout();
            }
        }
    } catch (...) {
    }
}

}  // namespace lm
