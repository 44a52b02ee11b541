/*
 * Runs each connection's reader thread and drives the TSocketClient lifecycle: Connect,
 * ConnectAsync, Disconnect, Shutdown and the reader loop. Connect takes a new generation number
 * under m_socketLock and checks it again after every blocking step and when it publishes the
 * socket and the reader, so of overlapping Connect calls only the latest installs anything or
 * raises failure events. ReaderLoop polls the socket, raises the data, keep-alive and request
 * time-out events, and when the connection ends reports it once through TReader::Retire and may
 * hand the connection to the reconnect pool. Readers replaced from their own thread wait in
 * m_retired until another call joins them.
 */
#include "messaging/socket_client.h"

#include <netdb.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/threads.h"
#include "messaging/reconnect_pool.h"
#include "messaging/socket_server.h"
#include "messaging/tick_count.h"

namespace lm {

// ---- TReader ----

namespace {

// "5 s", or "1500 ms" where whole seconds would not be exact.
std::string TimeoutText(std::int64_t ms) {
    // Example: 5000 gives "5 s", 1500 gives "1500 ms".
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The system's error text with its first letter in lower case, to stand inside a sentence.
std::string Lower(std::string text) {
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}
thread_local TReader* tCurrentReader = nullptr;
}  // namespace

TReader::TReader(TSocketClient& connection, std::shared_ptr<TdsSocket> socket)
    : m_connection(connection), m_socket(std::move(socket)) {}

TReader* TReader::Current() {
    return tCurrentReader;
}

// A thread cannot join itself (std::thread::join throws in that case), so a reader destroyed on
// its own thread is detached; RequestStop comes first so the loop ends either way.
TReader::~TReader() {
    RequestStop();
    if (IsCurrentThread()) {
        m_thread.detach();
    } else {
        Join();
    }
}

void TReader::Start() {
    m_thread = std::thread([this] {
        tCurrentReader = this;
        SetCurrentThreadName("Reader");
        m_connection.ReaderLoop(*this);
        // Set only after ReaderLoop has returned, which is what JoinRetiredReaders(true) relies on
        // to join without blocking.
        m_finished = true;
    });
}

void TReader::Join() {
    if (m_thread.joinable() && !IsCurrentThread()) {
        m_thread.join();
    }
}

// ---- TSocketClient ----

TSocketClient::TSocketClient() : m_lastActivity(TickCount()), m_pool(TReconnectPool::Acquire()) {}

TSocketClient::~TSocketClient() {
    Shutdown();
}

// The order matters: m_destroying is set under m_connectLock so ConnectAsync starts no new thread
// and a waiting connect thread skips its Connect; the pool is left before joining, and
// ScheduleReconnect refuses from now on, so ReconnectDue is not called meanwhile; Disconnect then
// ends the outgoing reader.
void TSocketClient::Shutdown() {
    std::vector<std::shared_ptr<TConnectThread>> threads;
    {
        std::lock_guard guard(m_connectLock);
        m_destroying = true;
        threads.swap(m_connectThreads);
    }
    m_pool->Remove(*this);
    // Joined outside m_connectLock, because each connect thread takes that lock as its last step.
    for (auto& t : threads) {
        if (t->thread.joinable()) {
            t->thread.join();
        }
    }
    Disconnect();
    // Disconnect does not touch the reader of an accepted connection, so it is taken from m_reader
    // here.
    std::unique_ptr<TReader> reader;
    {
        std::lock_guard guard(m_socketLock);
        reader = std::move(m_reader);
    }
    reader.reset();  // joins an accepted connection's reader, which has ended by now
    JoinRetiredReaders(false);
    // A thread that was scheduling a reconnect while the flags changed has ended by now.
    m_pool->Remove(*this);
}

bool TSocketClient::OnReaderThread() const {
    const TReader* current = TReader::Current();
    return current != nullptr && &current->Connection() == this;
}

std::shared_ptr<TdsSocket> TSocketClient::Socket() const {
    std::lock_guard guard(m_socketLock);
    return m_socket;
}

std::shared_ptr<TdsSocket> TSocketClient::ReaderSocket() const {
    // A reader that a Connect has replaced keeps reading its own socket, not the new one in
    // m_socket.
    return OnReaderThread() ? TReader::Current()->Socket() : Socket();
}

std::string TSocketClient::Host() const {
    std::lock_guard guard(m_socketLock);
    return m_host;
}

bool TSocketClient::IsConnected() const {
    const auto socket = Socket();
    return socket && socket->IsConnected();
}

bool TSocketClient::IsLatestConnect(std::uint64_t generation) const {
    std::lock_guard guard(m_socketLock);
    return generation == m_connectGeneration;
}

// The check and the store happen under one lock, so a Connect that has raised the generation
// cannot be overwritten. Example: Connect A holds generation 1, Connect B raises it to 2; A's
// PublishSocket with 1 returns false and A closes its own socket.
bool TSocketClient::PublishSocket(const std::shared_ptr<TdsSocket>& socket,
                                  std::uint64_t generation) {
    std::lock_guard guard(m_socketLock);
    if (generation != m_connectGeneration) {
        return false;
    }
    m_socket = socket;
    return true;
}

bool TSocketClient::PublishReader(const std::shared_ptr<TdsSocket>& socket,
                                  std::uint64_t generation) {
    std::unique_ptr<TReader> replaced;
    {
        std::lock_guard guard(m_socketLock);
        if (generation != m_connectGeneration) {
            return false;
        }
        // What is left here is the reader on whose thread this Connect runs (Connect's
        // Disconnect has stopped and joined any other): it ends when its event returns.
        replaced = std::move(m_reader);
        // Retire marks the old reader's end as reported, so its ReaderLoop raises neither
        // Disconnected nor a reconnect; a reader running this very call cannot be joined here, so
        // it moves to m_retired and replaced is left null.
        if (replaced) {
            replaced->Retire();
            replaced->RequestStop();
            if (replaced->IsCurrentThread()) {
                m_retired.push_back(std::move(replaced));
            }
        }
        m_reader = std::make_unique<TReader>(*this, socket);
        m_reader->Start();
    }
    if (replaced) {
        replaced->Socket()->Close();
        replaced.reset();  // joined outside the lock: its events may need the lock
    }
    // Only finished readers are joined here, so a retired reader still returning from its event
    // cannot hold up this Connect.
    JoinRetiredReaders(true);
    return true;
}

void TSocketClient::JoinRetiredReaders(bool finishedOnly) {
    // done is declared outside the locked block, so the moved readers are destroyed, and their
    // threads joined, after m_socketLock is released; a reader's own loop takes that lock when it
    // ends.
    std::vector<std::unique_ptr<TReader>> done;
    {
        std::lock_guard guard(m_socketLock);
        std::erase_if(m_retired, [&](std::unique_ptr<TReader>& reader) {
            if (reader->IsCurrentThread() || (finishedOnly && !reader->Finished())) {
                return false;
            }
            done.push_back(std::move(reader));
            return true;
        });
    }
}

void TSocketClient::SetState(int state) {
    if (m_state.exchange(state) != state) {
        try {
            StateChanged();
        } catch (...) {
        }
    }
}

// ReaderLoop raises RequestTimedOut once the time since m_requestStart exceeds this timeout;
// EndRequest sets it to 0, which turns the check off.
void TSocketClient::BeginRequest(std::int64_t timeoutMs) {
    m_requestStart = TickCount();
    m_requestTimeout = timeoutMs;
}

void TSocketClient::Touch() {
    m_lastActivity = TickCount();
}

void TSocketClient::SetReconnectDelay(std::int64_t ms) {
    if (ms > 100) {
        m_reconnectDelay = ms;
    }
}

std::string TSocketClient::LastConnectError() const {
    std::lock_guard guard(m_socketLock);
    return m_lastConnectError;
}

void TSocketClient::SetLastConnectError(std::string text) {
    std::lock_guard guard(m_socketLock);
    m_lastConnectError = std::move(text);
}

void TSocketClient::FailConnect() {
    SetState(kDisconnected);
    try {
        ConnectFailed();
    } catch (...) {
    }
    ScheduleReconnect();
}

bool TSocketClient::Connect(const std::string& host, std::uint16_t port) {
    if (IsAccepted()) {
        return false;
    }
    // Whatever an earlier, overlapping Connect publishes before this point, the Disconnect
    // below ends; anything later it is refused.
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(m_socketLock);
        generation = ++m_connectGeneration;
    }
    Disconnect();
    // On a reader thread the reader cannot end before its event returns: the end of its
    // connection is reported now, and the reader reports nothing once the new one exists.
    if (TReader* current = TReader::Current();
        current != nullptr && &current->Connection() == this && !current->Retire()) {
        try {
            Disconnected();
        } catch (...) {
        }
    }
    // Disconnect set m_closedByOwner; clearing it lets this connect's failures and the coming
    // reader's end schedule a reconnect.
    m_closedByOwner = false;
    {
        std::lock_guard guard(m_socketLock);
        // Checked again because Disconnect ran without the lock: a Connect started meanwhile has a
        // higher generation and wins.
        if (generation != m_connectGeneration) {
            return false;
        }
        m_host = host;
        m_socket.reset();
    }
    m_port = port;
    SetLastConnectError({});
    SetState(kLookingUp);
    const auto [rc, address] = TdsSocket::Resolve(host);
    if (!IsLatestConnect(generation)) {
        return false;
    }
    // A lookup failure raises LookupFailed and then FailConnect's ConnectFailed; FailConnect's
    // second SetState(kDisconnected) raises no StateChanged.
    if (rc != 0) {
        SetLastConnectError(std::string("host name not found: ") + ::gai_strerror(rc));
        SetState(kDisconnected);
        try {
            LookupFailed();
        } catch (...) {
        }
        FailConnect();
        return false;
    }
    auto socket = std::make_shared<TdsSocket>();
    socket->SetNoDelay(m_noDelay);
    socket->SetBufferSize(m_bufferSize.load());
    // Opened before it is published: another thread's Disconnect may close it at any time
    // from then on.
    const bool opened = socket->Open();
    if (!PublishSocket(socket, generation)) {
        socket->Close();
        return false;
    }
    SetState(kConnecting);
    const std::int64_t timeout = m_connectTimeout.load();
    if (!opened || !socket->Connect(address, port, timeout)) {
        const int error = socket->LastError();
        // Example: timeout 5000 with ETIMEDOUT gives "timed out after 5 s"; with the default -1,
        // or any other error, the system's text is used in lower case, as in "connection refused".
        SetLastConnectError(error == ETIMEDOUT && timeout >= 0
                                ? "timed out after " + TimeoutText(timeout)
                                : Lower(std::strerror(error)));
        if (IsLatestConnect(generation)) {
            FailConnect();
        }
        return false;
    }
    if (!IsLatestConnect(generation)) {
        socket->Close();
        return false;
    }
    SetState(kConnected);
    Touch();
    if (!PublishReader(socket, generation)) {
        socket->Close();
        return false;
    }
    try {
        Connected();
    } catch (...) {
    }
    return true;
}

void TSocketClient::ConnectAsync(const std::string& host, std::uint16_t port) {
    std::lock_guard guard(m_connectLock);
    if (m_destroying) {
        return;
    }
    // Join the connect threads that have finished.
    std::erase_if(m_connectThreads, [](const std::shared_ptr<TConnectThread>& t) {
        if (!t->finished) {
            return false;
        }
        t->thread.join();
        return true;
    });
    // Example: ConnectAsync A then B gives B.predecessor = A and A.successor = B; B polls until A,
    // when it ends, resets B.predecessor.
    auto connect = std::make_shared<TConnectThread>();
    connect->predecessor = m_lastConnect;
    if (m_lastConnect) {
        m_lastConnect->successor = connect.get();
    }
    m_lastConnect = connect;
    m_connectThreads.push_back(connect);
    connect->thread =
        std::thread([this, connect, host, port] { RunConnectThread(connect, host, port); });
}

void TSocketClient::RunConnectThread(const std::shared_ptr<TConnectThread>& self,
                                     const std::string& host, std::uint16_t port) {
    SetCurrentThreadName("ConnectThread");
    try {
        Disconnect();
        for (;;) {
            {
                std::lock_guard guard(m_connectLock);
                if (!self->predecessor) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!m_destroying) {
            Connect(host, port);
        }
    } catch (...) {
    }
    // Runs even when Connect threw: the successor is released, or, if this is still the newest
    // connect, m_lastConnect is cleared so the next ConnectAsync starts without a predecessor.
    std::lock_guard guard(m_connectLock);
    if (self->successor != nullptr) {
        self->successor->predecessor.reset();
    } else if (m_lastConnect == self) {
        m_lastConnect.reset();
    }
    self->finished = true;
}

void TSocketClient::Disconnect() {
    m_closedByOwner = true;
    // No reconnect after Disconnect: a pending one is cancelled (a reconnect that was running
    // meanwhile may have cleared the flag, so it is set again).
    m_pool->Remove(*this);
    m_closedByOwner = true;
    std::unique_ptr<TReader> reader;
    std::shared_ptr<TdsSocket> socket;
    {
        std::lock_guard guard(m_socketLock);
        // An accepted connection's reader is left to Shutdown; a reader calling Disconnect itself
        // is only asked to stop, as it cannot join itself.
        if (!IsAccepted() && m_reader) {
            m_reader->RequestStop();
            if (!m_reader->IsCurrentThread()) {
                reader = std::move(m_reader);
            }
        }
        socket = m_socket;
    }
    if (socket) {
        socket->Close();
    }
    reader.reset();  // waits for the reader thread
    SetState(kDisconnected);
}

void TSocketClient::AttachAccepted(TSocketServer* server, std::unique_ptr<TdsSocket> socket) {
    m_server = server;
    {
        std::lock_guard guard(m_socketLock);
        m_host = TdsSocket::AddressToString(socket->RemoteAddress());
        m_port = socket->RemotePort();
        m_socket = std::move(socket);
    }
    Touch();
    try {
        Attached();
    } catch (...) {
    }
}

void TSocketClient::StartReader() {
    std::lock_guard guard(m_socketLock);
    m_reader = std::make_unique<TReader>(*this, m_socket);
    m_reader->Start();
}

void TSocketClient::ReaderLoop(TReader& reader) {
    const auto& socket = reader.Socket();
    try {
        ReaderStarted();
        while (!reader.StopRequested() && socket && socket->IsConnected()) {
            const std::int64_t wait = m_readerWait.load();
            // m_readerWait is split into seconds and microseconds: 5000 ms gives 5 s and 0 µs,
            // 1500 ms gives 1 s and 500000 µs. A result of 0 runs the time checks, 1 the data
            // event; any other result goes straight back to the loop's checks.
            const int rc = socket->WaitReadable(static_cast<int>(wait / 1000),
                                                static_cast<int>(wait % 1000) * 1000);
            if (rc == 0) {
                const std::int64_t now = TickCount();
                // Keep-alive is for outgoing connections that are not busy. Example: keep-alive
                // 10000 ms and last activity 12000 ms ago raise KeepAliveDue, and again at each
                // later wait until some activity calls Touch.
                if (!IsAccepted() && !IsBusy() &&
                    TickDiff(now, m_lastActivity.load()) > m_keepAlive.load()) {
                    try {
                        KeepAliveDue();
                    } catch (...) {
                    }
                }
                const std::int64_t timeout = m_requestTimeout.load();
                if (timeout > 0 && TickDiff(now, m_requestStart.load()) > timeout) {
                    try {
                        RequestTimedOut();
                    } catch (...) {
                    }
                }
            } else if (rc == 1) {
                Touch();
                try {
                    DataAvailable();
                } catch (...) {
                }
            }
        }
    } catch (...) {
    }
    if (socket) {
        socket->Close();
    }
    // Reported once: a Connect made from an event of this reader (Disconnected included)
    // has reported it already, or does not report it again.
    if (!reader.Retire()) {
        SetState(kDisconnected);
        try {
            Disconnected();
        } catch (...) {
        }
        bool replaced = false;
        {
            std::lock_guard guard(m_socketLock);
            // m_reader pointing elsewhere means a Connect has replaced this reader, and the new
            // connection must not be disturbed by a reconnect; for an accepted connection replaced
            // stays false and ScheduleReconnect's flags decide.
            replaced = m_reader.get() != &reader && !IsAccepted();
        }
        if (!replaced) {
            ScheduleReconnect();
        }
    }
    if (m_server != nullptr) {
        // The server frees this connection on another thread, after this thread has ended.
        m_server->ConnectionEnded(*this);
    }
}

void TSocketClient::ScheduleReconnect() {
    if (!m_autoReconnect || m_closedByOwner || m_destroying) {
        return;
    }
    m_pool->Add(*this);
}

}  // namespace lm
