/*
 * Implements TXMLClient's send and receive paths. The reader thread's DataAvailable appends socket
 * bytes to the packet reader under the stream lock and parses frames. Each packet either goes
 * straight to the waiting sender, is queued for the processing thread, or is handled inline.
 * HandleAndReply runs HandlePacket and sends back the returned reply. Senders take the send lock,
 * arm the waiter, write, then block in AwaitReply until HandlePacket or DeliverAwaitedReply fills
 * m_waiterReply or WakeWaiter ends the wait. Trailing-stream bytes go through ReadStreamData, and
 * DrainStream discards the rest before the next frame is parsed.
 */
#include "messaging/xml_client.h"

#include <array>
#include <chrono>

#include "foundation/log_file.h"
#include "messaging/process_thread.h"
#include "messaging/xml_server.h"

namespace lm {

namespace {

// Bytes reserved per socket receive in DataAvailable, and the size of DrainStream's stack buffer
// (64 KiB).
constexpr std::size_t kReceiveChunk = 65536;
// How often HandlePacket rechecks shutdown and the connection while a sender holds a
// stream-carrying reply copy.
constexpr std::int64_t kAbortCheckMs = 50;

// Raises the busy counter for a scope.
class TBusyScope {
public:
    // With active false the scope does nothing, which lets HandlePacket count as busy only on
    // accepted connections; the destructor pairs EndBusy with BeginBusy even when the body throws.
    TBusyScope(TSocketClient& client, bool active) : m_client(active ? &client : nullptr) {
        if (m_client != nullptr) {
            m_client->BeginBusy();
        }
    }
    ~TBusyScope() {
        if (m_client != nullptr) {
            m_client->EndBusy();
        }
    }
    TBusyScope(const TBusyScope&) = delete;
    TBusyScope& operator=(const TBusyScope&) = delete;

private:
    TSocketClient* m_client;
};

}  // namespace

// Each queued packet is handled and replied to, then any unread trailing stream is drained, so the
// reader waiting in WaitStreamDone resumes at the next frame boundary.
TXMLClient::TXMLClient()
    : m_process(std::make_unique<TProcessThread>([this](TXMLPacket& packet) {
          HandleAndReply(packet);
          if (packet.HasTrailingStream()) {
              DrainStream();
          }
      })) {}

TXMLClient::~TXMLClient() {
    Shutdown();
}

void TXMLClient::Shutdown() {
    // Set first so a HandlePacket loop waiting on a stream copy breaks out on its next check.
    m_shuttingDown = true;
    TSocketClient::Shutdown();
    // Wakes a sender blocked in AwaitReply so it does not sit out its full reply time-out.
    WakeWaiter();
    if (m_process) {
        // Queued packets get up to m_drainTimeout to be handled; whatever is still queued after
        // that is dropped before the thread stops.
        m_process->Drain(m_drainTimeout);
        m_process->ClearQueue();
        m_process->Stop();
    }
}

TXMLServer* TXMLClient::XMLServer() const {
    // Null when the owning server is not a TXMLServer or there is none, and HandlePacket then
    // skips HandleRequest.
    return dynamic_cast<TXMLServer*>(Server());
}

void TXMLClient::CallEvent(const TEventHandler& handler) {
    if (handler) {
        handler(*this);
    }
}

// ---- Sending ----

bool TXMLClient::SendPacket(std::unique_ptr<TXMLPacket> packet,
                            std::unique_ptr<TXMLPacket>* replyOut, std::int64_t* bytesOut,
                            std::int64_t replyTimeoutMs, std::string_view replyType,
                            std::int64_t requestTimeoutMs) {
    // Cleared first so the early false return reports 0 bytes.
    if (bytesOut != nullptr) {
        *bytesOut = 0;
    }
    if (!packet) {
        return false;
    }
    // The packet is freed when this returns, after the send lock has been released.
    return Send(*packet, replyOut, bytesOut, replyTimeoutMs, replyType, requestTimeoutMs);
}

bool TXMLClient::SendPacket(TXMLPacket& packet, std::unique_ptr<TXMLPacket>* replyOut,
                            std::int64_t* bytesOut, std::int64_t replyTimeoutMs,
                            std::string_view replyType, std::int64_t requestTimeoutMs) {
    if (bytesOut != nullptr) {
        *bytesOut = 0;
    }
    return Send(packet, replyOut, bytesOut, replyTimeoutMs, replyType, requestTimeoutMs);
}

bool TXMLClient::Send(TXMLPacket& packet, std::unique_ptr<TXMLPacket>* replyOut,
                      std::int64_t* bytesOut, std::int64_t replyTimeoutMs,
                      std::string_view replyType, std::int64_t requestTimeoutMs) {
    // Cleared up front so every failure path leaves the caller's reply null.
    if (replyOut != nullptr) {
        replyOut->reset();
    }
    const auto socket = Socket();
    if (!socket || !socket->IsConnected()) {
        packet.SetStream(nullptr);
        return false;
    }
    // Held across both the write and the reply wait, so a second sender blocks until this
    // request's reply arrives or its wait ends.
    std::lock_guard sendGuard(SendLock());
    TBusyScope busy(*this, true);
    // EndRequest runs even after an exception, which is swallowed; a throw from WriteTo leaves
    // result false.
    BeginRequest(requestTimeoutMs);
    bool result = false;
    try {
        if (replyOut != nullptr) {
            // Armed before writing so a reply that arrives right after the write is caught rather
            // than handled as a request.
            ArmWaiter(replyType);
        }
        result = packet.WriteTo(*socket, bytesOut);
        // After a failed write the wait is 0 ms, so it returns at once with whatever reply is
        // already stored.
        if (replyOut != nullptr) {
            *replyOut = AwaitReply(result ? replyTimeoutMs : 0);
        }
        Touch();
    } catch (...) {
    }
    EndRequest();
    return result;
}

void TXMLClient::ArmWaiter(std::string_view type) {
    std::lock_guard guard(m_waiterLock);
    // Reset so a WakeWaiter from before this request does not end the new wait early.
    m_waiterArmed = true;
    m_waiterWoken = false;
    m_awaitedType = type;
    m_waiterReply.reset();
}

std::unique_ptr<TXMLPacket> TXMLClient::AwaitReply(std::int64_t timeoutMs) {
    std::unique_lock guard(m_waiterLock);
    // Negative time-outs clamp to 0; the predicate ignores spurious wake-ups. With timeoutMs 10000
    // and a reply after 30 ms, the call returns after about 30 ms.
    m_waiterWake.wait_for(guard, std::chrono::milliseconds(std::max<std::int64_t>(timeoutMs, 0)),
                          [this] { return m_waiterReply != nullptr || m_waiterWoken; });
    // Once disarmed, later packets go to the handlers; moving m_waiterReply out leaves it null for
    // the next arm.
    m_waiterArmed = false;
    m_awaitedType.clear();
    return std::move(m_waiterReply);
}

void TXMLClient::WakeWaiter() {
    {
        std::lock_guard guard(m_waiterLock);
        m_waiterWoken = true;
    }
    m_waiterWake.notify_all();
}

bool TXMLClient::WaitPacket(std::unique_ptr<TXMLPacket>& replyOut, std::int64_t timeoutMs) {
    // Taking the send lock keeps this wait from sharing the single waiter with a concurrent
    // SendPacket.
    std::lock_guard sendGuard(SendLock());
    ArmWaiter({});
    replyOut = AwaitReply(timeoutMs);
    return replyOut != nullptr;
}

// ---- Receiving ----

void TXMLClient::DataAvailable() {
    const auto socket = ReaderSocket();
    if (!socket) {
        return;
    }
    // Held while receiving and parsing, so ReadStreamData on another thread cannot consume bytes
    // mid-parse.
    std::unique_lock streamGuard(m_streamLock);
    std::uint8_t* space = m_packetReader.Reserve(kReceiveChunk);
    const std::int64_t n = socket->Receive(space, kReceiveChunk);
    // Nothing was received; the reserved space is left uncommitted.
    if (n <= 0) {
        return;
    }
    m_packetReader.Commit(static_cast<std::size_t>(n));
    for (;;) {
        std::unique_ptr<TXMLPacket> packet;
        const TPacketReader::TStatus status = m_packetReader.Next(packet);
        if (status == TPacketReader::TStatus::kNeedMore) {
            break;
        }
        if (status == TPacketReader::TStatus::kRefused) {
            // A refused frame closes the socket, which ends the reader loop.
            Log("Closing connection from " + Host() + ": " + m_packetReader.Error());
            socket->Close();
            break;
        }
        packet->SetConnection(this);
        // Read before the packet is moved into the queue or the waiter.
        const bool withStream = packet->HasTrailingStream();
        // Keeps the idle time-out from treating the connection as idle while this packet is
        // dispatched.
        TBusyScope busy(*this, true);
        if (m_useProcessingThread) {
            // A reply skips the processing thread's queue when it would be next there: one
            // thread hand-over and one copy less per request and reply.
            if (!withStream && DeliverAwaitedReply(packet)) {
                continue;
            }
            m_process->Enqueue(std::move(packet));
            if (withStream) {
                // Released so the handler on the processing thread can take the stream lock in
                // ReadStreamData; the wait ends when the stream is done or the socket closes.
                streamGuard.unlock();
                // A handler that closes the connection may then wait for this reader.
                m_process->WaitStreamDone([&socket] { return !socket->IsConnected(); });
                streamGuard.lock();
            }
        } else {
            // Must be released because HandleAndReply reaches ReadStreamData, which takes this
            // non-recursive mutex.
            streamGuard.unlock();
            HandleAndReply(*packet);
            if (withStream) {
                DrainStream();
            }
            streamGuard.lock();
        }
        // Closed meanwhile (by a handler, Disconnect or a Connect from an event): what is
        // still buffered belongs to a connection that has ended.
        if (!socket->IsConnected()) {
            break;
        }
    }
}

std::int64_t TXMLClient::ReadStreamData(void* buffer, std::size_t count) {
    std::lock_guard streamGuard(m_streamLock);
    const std::int64_t remaining = m_packetReader.StreamRemaining();
    if (remaining <= 0 || count == 0) {
        return 0;
    }
    // With 100 stream bytes left and count 65536, want is 100, so the next frame is never read as
    // stream data.
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(remaining, static_cast<std::int64_t>(count)));
    // Buffered bytes come first; when there are some, the call returns them without a socket read,
    // possibly fewer than want.
    const std::size_t buffered = m_packetReader.ReadStream(buffer, want);
    if (buffered > 0) {
        return static_cast<std::int64_t>(buffered);
    }
    const auto socket = Socket();
    if (!socket || !socket->IsConnected()) {
        return 0;
    }
    const std::int64_t n = socket->Receive(buffer, want);
    if (n <= 0) {
        return 0;
    }
    // Bytes read directly from the socket bypass the reader's buffer, so it is told to lower the
    // stream's remaining count itself.
    m_packetReader.StreamConsumedElsewhere(static_cast<std::size_t>(n));
    Touch();
    return n;
}

void TXMLClient::DrainStream() {
    std::array<std::uint8_t, kReceiveChunk> sink;
    // Ends when the stream is exhausted or the connection fails; both return 0.
    while (ReadStreamData(sink.data(), sink.size()) > 0) {
    }
}

void TXMLClient::HandleAndReply(TXMLPacket& packet) {
    std::unique_ptr<TXMLPacket> reply;
    try {
        // An exception from a handler is swallowed and no reply is sent.
        reply = HandlePacket(packet);
    } catch (...) {
    }
    if (reply) {
        // The reply awaits nothing, but still waits for the send lock behind any outstanding
        // request.
        SendPacket(std::move(reply), nullptr, nullptr, kDefaultReplyTimeoutMs, {}, 0);
    }
}

bool TXMLClient::DeliverAwaitedReply(std::unique_ptr<TXMLPacket>& packet) {
    // Only when the processing thread is idle, so a reply never overtakes packets received before
    // it.
    if (!m_process->Idle()) {
        return false;
    }
    {
        std::lock_guard guard(m_waiterLock);
        // Declines when nothing is armed, a reply is already stored, or the type differs; the
        // caller then queues the packet.
        if (!m_waiterArmed || m_waiterReply ||
            (!m_awaitedType.empty() && m_awaitedType != packet->Type())) {
            return false;
        }
        m_waiterReply = std::move(packet);
    }
    m_waiterWake.notify_all();
    return true;
}

std::unique_ptr<TXMLPacket> TXMLClient::HandlePacket(TXMLPacket& packet) {
    TBusyScope busy(*this, IsAccepted());
    std::shared_ptr<TDoneSignal> done;
    {
        std::lock_guard guard(m_waiterLock);
        if (m_waiterArmed && !m_waiterReply &&
            (m_awaitedType.empty() || m_awaitedType == packet.Type())) {
            // The waiter gets a copy; with a trailing stream, this thread then blocks on the
            // copy's done signal so the reader parses nothing else until the receiver has finished
            // with the stream.
            auto copy = std::make_unique<TXMLPacket>();
            copy->Assign(packet);
            copy->SetConnection(this);
            if (packet.HasTrailingStream()) {
                done = copy->DoneSignal();
            }
            m_waiterReply = std::move(copy);
            m_waiterWake.notify_all();
            if (!done) {
                return nullptr;
            }
        }
    }
    if (done) {
        // The receiver reads the stream through the copy; nothing else is read meanwhile.
        while (!done->WaitFor(kAbortCheckMs)) {
            // Gives up waiting on shutdown or disconnect, since the stream can no longer be read.
            if (m_shuttingDown || !IsConnected()) {
                break;
            }
        }
        return nullptr;
    }
    packet.SetConnection(this);
    std::unique_ptr<TXMLPacket> reply;
    // The server's reply comes first; OnPacket can then keep, replace or set it.
    if (TXMLServer* server = XMLServer()) {
        reply = server->HandleRequest(*this, packet);
    }
    if (m_onPacket) {
        m_onPacket(*this, packet, reply);
    }
    return reply;
}

// ---- Events ----

void TXMLClient::SetMaxFrameBytes(std::int64_t bytes) {
    // The reader thread uses the packet reader under the same lock.
    const std::lock_guard<std::mutex> guard(m_streamLock);
    m_packetReader.SetMaxFrameBytes(bytes);
}

std::int64_t TXMLClient::MaxFrameBytes() {
    const std::lock_guard<std::mutex> guard(m_streamLock);
    return m_packetReader.MaxFrameBytes();
}

void TXMLClient::Disconnect() {
    // Woken before the base disconnect so a sender blocked on a reply returns promptly.
    WakeWaiter();
    TSocketClient::Disconnect();
}

void TXMLClient::Disconnected() {
    // A lost connection brings no reply: the waiting sender need not sit out its time-out.
    WakeWaiter();
    CallEvent(m_onDisconnected);
}

void TXMLClient::ConnectFailed() {
    CallEvent(m_onConnectFailed);
}

void TXMLClient::LookupFailed() {
    CallEvent(m_onLookupFailed);
}

void TXMLClient::ReaderStarted() {
    // Runs on the new reader before its first read: whatever a lost connection left half
    // received must not be taken for the start of this connection's frames.
    m_packetReader.Reset();
}

void TXMLClient::Connected() {
    CallEvent(m_onConnected);
}

void TXMLClient::KeepAliveDue() {
    // The keep-alive awaits no reply, but waits for the send lock if a request is outstanding.
    SendPacket(NewPacket("noop"), nullptr, nullptr, kDefaultReplyTimeoutMs, {}, 0);
}

void TXMLClient::ReconnectDue() {
    CallEvent(m_onReconnect);
}

void TXMLClient::StateChanged() {
    CallEvent(m_onStateChanged);
}

void TXMLClient::RequestTimedOut() {
    // The handler runs while the socket is still open.
    CallEvent(m_onTimeout);
    // The reader loop ends on the closed socket and runs Disconnected once.
    if (const auto socket = Socket()) {
        socket->Close();
    }
}

}  // namespace lm
