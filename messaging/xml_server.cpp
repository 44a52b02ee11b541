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
    if (HasConnectionFactory()) {
        auto connection = TSocketServer::CreateConnection();
        // Requests can only be handled by packet connections.
        if (dynamic_cast<TXMLClient*>(connection.get()) != nullptr) {
            return connection;
        }
    }
    return std::make_unique<TXMLClient>();
}

}  // namespace lm
