// A test client of the project server's protocol over loopback: connects, keeps the server
// information packet that opens the connection, logs in with the challenge proof, and sends
// requests. Every wait is bounded.
//
// Packets the client does not wait for (the server information, change notifications, replies
// to requests sent with Send) are kept in arrival order and taken with Next.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "messaging/xml_client.h"
#include "messaging/xml_packet.h"
#include "foundation/login_proof.h"

namespace lm::test {

// The text of a child value of the packet's root.
inline std::string ChildOf(TXMLPacket& packet, std::string_view name) {
    packet.Document().SelectRoot();
    return packet.Document().ChildText(name).AsString();
}

class TProtocolClient final {
public:
    static constexpr std::chrono::milliseconds kLimit{10000};

    TProtocolClient() {
        m_client.SetOnPacket([this](TXMLClient&, TXMLPacket& packet, std::unique_ptr<TXMLPacket>&) {
            auto copy = std::make_unique<TXMLPacket>();
            copy->Assign(packet);
            std::lock_guard<std::mutex> guard(m_lock);
            m_inbox.push_back(std::move(copy));
            m_arrived.notify_all();
        });
    }
    ~TProtocolClient() { m_client.Disconnect(); }
    TProtocolClient(const TProtocolClient&) = delete;
    TProtocolClient& operator=(const TProtocolClient&) = delete;

    // Connects to 127.0.0.1:port and waits for the server information packet.
    bool Connect(std::uint16_t port) {
        if (!m_client.Connect("127.0.0.1", port)) return false;
        m_serverInfo = Next(kLimit);
        return m_serverInfo && m_serverInfo->Type() == "serverinfo";
    }

    // The server information packet (null before Connect succeeded) and its challenge.
    TXMLPacket* ServerInfo() const { return m_serverInfo.get(); }
    std::string Challenge() const { return m_serverInfo ? ChildOf(*m_serverInfo, "uid") : ""; }

    // Sends and waits for the next packet of replyType; null when none came within the limit.
    std::unique_ptr<TXMLPacket> Request(std::unique_ptr<TXMLPacket> request,
                                        std::string_view replyType,
                                        std::chrono::milliseconds limit = kLimit) {
        std::unique_ptr<TXMLPacket> reply;
        m_client.SendPacket(std::move(request), &reply, nullptr, limit.count(), replyType);
        return reply;
    }

    // Sends without waiting; whatever comes back is kept for Next.
    bool Send(std::unique_ptr<TXMLPacket> request) {
        return m_client.SendPacket(std::move(request), nullptr);
    }

    // The next kept packet; null when none arrived within the limit.
    std::unique_ptr<TXMLPacket> Next(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> guard(m_lock);
        if (!m_arrived.wait_for(guard, limit, [this] { return !m_inbox.empty(); })) return nullptr;
        auto packet = std::move(m_inbox.front());
        m_inbox.pop_front();
        return packet;
    }

    // A "login" request with the proof over the password digest and this connection's
    // challenge; roles is left out when not given.
    std::unique_ptr<TXMLPacket> LoginRequest(std::string_view login, std::string_view digest,
                                             std::optional<std::int32_t> roles) const {
        auto request = NewPacket("login");
        request->Document().AddValue("login", login);
        request->Document().AddValue("password",
                                     LoginProof(digest, Challenge()));
        if (roles) request->Document().AddInteger("roles", *roles);
        return request;
    }

    // Logs in and returns the "msg" reply (null when none came).
    std::unique_ptr<TXMLPacket> Login(std::string_view login, std::string_view digest,
                                      std::optional<std::int32_t> roles = 0) {
        return Request(LoginRequest(login, digest, roles), "msg");
    }

    TXMLClient& Connection() { return m_client; }

private:
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::deque<std::unique_ptr<TXMLPacket>> m_inbox;  // guarded by m_lock
    std::unique_ptr<TXMLPacket> m_serverInfo;
    // Last: its threads end before the inbox goes.
    TXMLClient m_client;
};

}  // namespace lm::test
