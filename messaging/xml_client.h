// TXMLClient: a packet connection on top of TSocketClient. The reader thread assembles frames
// (TPacketReader) and hands each packet to the connection's processing thread, which runs
// HandlePacket: a packet is either the reply a sender waits for (matched by type; there are
// no request ids) or a request for OnPacket and, on a server connection, the server's
// HandleRequest. The returned reply is sent back on the same connection.
//
// Sending: SendPacket holds the send lock for the whole send and, when a reply is awaited,
// until it arrives or the wait ends; so a connection carries at most one outstanding request
// of its own, and other senders (including the keep-alive) wait. A handler running on the
// processing thread must not send a request on its own connection and wait for the reply
// (the reply would queue behind it): it returns its reply instead.
//
// Trailing streams: the handler of a packet with a trailing stream reads the bytes with
// ReadStreamData; what it leaves unread is drained afterwards, and only then does the reader
// parse the next frame. A reply with a trailing stream reaches the waiting sender as a copy;
// the connection reads nothing else until that copy is freed (or the connection closes).
//
// Events are optional std::function members, set before the connection is used; they run on
// the threads listed in socket_client.h, OnPacket on the processing thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "messaging/packet_reader.h"
#include "messaging/socket_client.h"
#include "messaging/xml_packet.h"

namespace lm {

class TProcessThread;
class TXMLServer;

class TXMLClient : public TSocketClient {
public:
    using TEventHandler = std::function<void(TXMLClient& connection)>;
    // reply is in/out: it may be set or replaced.
    using TPacketHandler = std::function<void(TXMLClient& connection, TXMLPacket& packet,
                                              std::unique_ptr<TXMLPacket>& reply)>;

    static constexpr std::int64_t kDefaultReplyTimeoutMs = 10000;
    static constexpr std::int64_t kDefaultDrainTimeoutMs = 15000;

    TXMLClient();
    // Disconnects, wakes a waiting sender, lets the processing thread finish its queue (at
    // most the drain time-out) and ends it.
    ~TXMLClient() override;

    // Sends the packet and frees it, whether or not the send worked. With replyOut, waits up
    // to replyTimeoutMs for the next packet of type replyType (empty: any) and stores it there
    // (null when none came; the result is still true). bytesOut gets 8 + X + sum(4 + Li).
    // requestTimeoutMs > 0 closes the connection when no data arrives for that long.
    // False when the packet is null, the connection is closed or a write fails.
    bool SendPacket(std::unique_ptr<TXMLPacket> packet,
                    std::unique_ptr<TXMLPacket>* replyOut = nullptr,
                    std::int64_t* bytesOut = nullptr,
                    std::int64_t replyTimeoutMs = kDefaultReplyTimeoutMs,
                    std::string_view replyType = {}, std::int64_t requestTimeoutMs = 0);
    // The same for a packet the caller keeps.
    bool SendPacket(TXMLPacket& packet, std::unique_ptr<TXMLPacket>* replyOut = nullptr,
                    std::int64_t* bytesOut = nullptr,
                    std::int64_t replyTimeoutMs = kDefaultReplyTimeoutMs,
                    std::string_view replyType = {}, std::int64_t requestTimeoutMs = 0);
    // Waits, without sending, for the next packet of any type. False on time-out.
    bool WaitPacket(std::unique_ptr<TXMLPacket>& replyOut, std::int64_t timeoutMs);
    // Reads the trailing stream of the packet being handled: buffered bytes first, else one
    // socket receive; never past the stream's end. 0 when the stream is exhausted or the
    // connection failed. Callers loop until they have the announced StreamSize() bytes.
    std::int64_t ReadStreamData(void* buffer, std::size_t count);

    void Disconnect() override;

    // Settings: the processing thread (on by default; off handles packets on the reader
    // thread) and the drain time-out of destruction (15000 ms).
    void SetUseProcessingThread(bool on) { m_useProcessingThread = on; }
    // The largest frame this connection accepts (default 64 MiB; see TPacketReader). Each
    // connection has its own limit, so a server's setting never reaches other connections
    // of the process. Thread-safe.
    void SetMaxFrameBytes(std::int64_t bytes);
    std::int64_t MaxFrameBytes();
    void SetDrainTimeout(std::int64_t ms) { m_drainTimeout = ms; }

    void SetOnDisconnected(TEventHandler handler) { m_onDisconnected = std::move(handler); }
    void SetOnConnected(TEventHandler handler) { m_onConnected = std::move(handler); }
    void SetOnPacket(TPacketHandler handler) { m_onPacket = std::move(handler); }
    void SetOnConnectFailed(TEventHandler handler) { m_onConnectFailed = std::move(handler); }
    void SetOnLookupFailed(TEventHandler handler) { m_onLookupFailed = std::move(handler); }
    void SetOnReconnect(TEventHandler handler) { m_onReconnect = std::move(handler); }
    void SetOnStateChanged(TEventHandler handler) { m_onStateChanged = std::move(handler); }
    void SetOnTimeout(TEventHandler handler) { m_onTimeout = std::move(handler); }

protected:
    // Request or awaited reply (see above); returns the reply to send, if any.
    virtual std::unique_ptr<TXMLPacket> HandlePacket(TXMLPacket& packet);

    void Disconnected() override;
    void ConnectFailed() override;
    void LookupFailed() override;
    void DataAvailable() override;
    void ReaderStarted() override;
    void Connected() override;
    void KeepAliveDue() override;
    void ReconnectDue() override;
    void StateChanged() override;
    void RequestTimedOut() override;

    // Ends every thread that may call into this object; a subclass that overrides
    // HandlePacket or the events calls it first in its destructor. Idempotent.
    void Shutdown() override;

private:
    bool Send(TXMLPacket& packet, std::unique_ptr<TXMLPacket>* replyOut, std::int64_t* bytesOut,
              std::int64_t replyTimeoutMs, std::string_view replyType,
              std::int64_t requestTimeoutMs);
    // Arms the waiter, waits, disarms; the matched packet, if any.
    std::unique_ptr<TXMLPacket> AwaitReply(std::int64_t timeoutMs);
    void ArmWaiter(std::string_view type);
    void WakeWaiter();
    void HandleAndReply(TXMLPacket& packet);
    // Reader thread: hands a packet without trailing stream straight to the armed waiter when
    // it is the awaited reply and nothing received before it is still queued or being handled
    // (so it is next in line anyway). Takes the packet and returns true when it did.
    bool DeliverAwaitedReply(std::unique_ptr<TXMLPacket>& packet);
    // Reads and drops what is left of the current trailing stream.
    void DrainStream();
    TXMLServer* XMLServer() const;
    void CallEvent(const TEventHandler& handler);

    std::mutex m_streamLock;  // guards m_packetReader across reader, processing and consumer
    TPacketReader m_packetReader;

    std::mutex m_waiterLock;
    std::condition_variable m_waiterWake;
    bool m_waiterArmed = false;                 // guarded by m_waiterLock
    bool m_waiterWoken = false;                 // guarded by m_waiterLock
    std::string m_awaitedType;                  // guarded by m_waiterLock
    std::unique_ptr<TXMLPacket> m_waiterReply;  // guarded by m_waiterLock

    std::atomic<bool> m_shuttingDown{false};
    bool m_useProcessingThread = true;
    std::int64_t m_drainTimeout = kDefaultDrainTimeoutMs;
    std::unique_ptr<TProcessThread> m_process;

    TEventHandler m_onDisconnected;
    TEventHandler m_onConnected;
    TPacketHandler m_onPacket;
    TEventHandler m_onConnectFailed;
    TEventHandler m_onLookupFailed;
    TEventHandler m_onReconnect;
    TEventHandler m_onStateChanged;
    TEventHandler m_onTimeout;
};

}  // namespace lm
