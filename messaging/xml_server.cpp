/*
 * Connects TSocketServer to the packet layer. HandleRequest hands each request to the OnRequest
 * handler, and Tick hands each tick to the OnTick handler. CreateConnection makes sure every
 * accepted connection is a TXMLClient and gives it the server's frame limit.
 */
#include "messaging/xml_server.h"

namespace lm {

TXMLServer::TXMLServer(bool noDelay) : TSocketServer(noDelay) {}

TXMLServer::~TXMLServer() {
    Shutdown();
}

bool TXMLServer::Start() {
    return TSocketServer::Start(m_listenPort);
}

std::unique_ptr<TXMLPacket> TXMLServer::HandleRequest(TXMLClient& connection, TXMLPacket& request) {
    std::unique_ptr<TXMLPacket> reply;
    // Without a handler the reply stays null, so nothing is sent back.
    if (m_onRequest) {
        m_onRequest(connection, request, reply);
    }
    return reply;
}

void TXMLServer::Tick() {
    if (m_onTick) {
        m_onTick(*this);
    }
}

std::unique_ptr<TSocketClient> TXMLServer::CreateConnection() {
    std::unique_ptr<TSocketClient> connection;
    if (HasConnectionFactory()) {
        connection = TSocketServer::CreateConnection();
    }
    // Requests can only be handled by packet connections.
    auto* packetConnection = dynamic_cast<TXMLClient*>(connection.get());
    // A factory result that is not a TXMLClient is thrown away and replaced by a plain TXMLClient.
    if (packetConnection == nullptr) {
        auto fresh = std::make_unique<TXMLClient>();
        packetConnection = fresh.get();
        connection = std::move(fresh);
    }
    packetConnection->SetMaxFrameBytes(m_maxFrameBytes);
    return connection;
}

}  // namespace lm
