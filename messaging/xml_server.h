// TXMLServer: a listening packet server. Each accepted socket becomes a TXMLClient (or the
// class the connection factory makes, e.g. the project server's connection class); every
// request received on any connection goes to HandleRequest (OnRequest by default) on that
// connection's processing thread, and the reply it returns is sent back on that connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "messaging/socket_server.h"
#include "messaging/xml_client.h"

namespace lm {

class TXMLServer : public TSocketServer {
public:
    // reply is out: null on entry; set it to answer.
    using TRequestHandler = std::function<void(TXMLClient& connection, TXMLPacket& request,
                                               std::unique_ptr<TXMLPacket>& reply)>;
    using TTickHandler = std::function<void(TXMLServer& server)>;

    explicit TXMLServer(bool noDelay = true);
    ~TXMLServer() override;

    // Listens on the stored port.
    bool Start();
    using TSocketServer::Start;
    void SetListenPort(std::uint16_t port) { m_listenPort = port; }
    std::uint16_t ListenPort() const { return m_listenPort; }

    // The frame limit of every connection accepted from now on (default 64 MiB; a limit that
    // is not positive leaves the default). Set before Start.
    void SetMaxFrameBytes(std::int64_t bytes) { m_maxFrameBytes = bytes; }
    std::int64_t MaxFrameBytes() const { return m_maxFrameBytes; }

    void SetOnRequest(TRequestHandler handler) { m_onRequest = std::move(handler); }
    void SetOnTick(TTickHandler handler) { m_onTick = std::move(handler); }

    // Calls OnRequest when set; the reply to send, or null. Runs on the connection's
    // processing thread; requests of different connections run in parallel.
    virtual std::unique_ptr<TXMLPacket> HandleRequest(TXMLClient& connection, TXMLPacket& request);

protected:
    void Tick() override;
    // The factory's connection when a factory is set, else a TXMLClient.
    std::unique_ptr<TSocketClient> CreateConnection() override;

private:
    std::uint16_t m_listenPort = 0;
    std::int64_t m_maxFrameBytes = TPacketReader::kDefaultMaxFrameBytes;
    TRequestHandler m_onRequest;
    TTickHandler m_onTick;
};

}  // namespace lm
