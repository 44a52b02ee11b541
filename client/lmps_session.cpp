/*
 * Runs one connection to the project server, plus the XML helpers the commands share. The client's
 * packet callback copies each packet it is handed into an inbox guarded by a mutex. Connect waits
 * on that inbox for the server information packet and keeps its challenge and batch offer. Login
 * answers the challenge, and Request uses the client's own send-and-wait. Login needs Connect
 * first, because the proof is built from that challenge.
 */
#include "client/lmps_session.h"

#include <algorithm>
#include <chrono>

#include "foundation/login_proof.h"

namespace lm {

std::string RootChild(TXMLPacket& packet, std::string_view name) {
    // The root is selected before the lookup, so the result does not depend on where earlier calls
    // on the same document left off.
    packet.Document().SelectRoot();
    return packet.Document().ChildText(name).AsString();
}

bool IsRefusal(TXMLPacket& reply) {
    // Only "msg" packets can be refusals; a "msg" without a success child counts as one too, since
    // its empty text is not "1".
    return reply.Type() == "msg" && RootChild(reply, "success") != "1";
}

std::string ChildText(const TXMLElement& element, std::string_view name) {
    const TXMLElement* child = element.FindChild(name);
    return child == nullptr ? std::string() : std::string(child->Text().Text());
}

// A document with no root gives an empty list; only direct children of the root are scanned.
std::vector<const TXMLElement*> RootElements(const TXMLPacket& packet, std::string_view name) {
    std::vector<const TXMLElement*> elements;
    const TXMLElement* root = packet.Document().Root();
    for (const TXMLElement* e = root ? root->FirstChild() : nullptr; e; e = e->NextSibling()) {
        if (e->Name() == name) elements.push_back(e);
    }
    return elements;
}

std::unique_ptr<TXMLPacket> AnswerTo(TLmpsSession& session, std::unique_ptr<TXMLPacket> request,
                                     TOutcome& outcome, std::int64_t waitMs) {
    auto reply = session.Request(std::move(request), waitMs);
    if (!reply) {
        outcome = {TExitCode::kFailure, "no answer from the server"};
    } else if (IsRefusal(*reply)) {
        outcome = {TExitCode::kRefused, "refused: " + RootChild(*reply, "message")};
        reply.reset();
    }
    return reply;
}

TLmpsSession::TLmpsSession() {
    m_client.SetOnPacket([this](TXMLClient&, TXMLPacket& packet, std::unique_ptr<TXMLPacket>&) {
        // The callback gets the packet by reference, so a copy is queued; notify_all runs under
        // the lock, after the push.
        auto copy = std::make_unique<TXMLPacket>();
        copy->Assign(packet);
        std::lock_guard<std::mutex> guard(m_lock);
        m_inbox.push_back(std::move(copy));
        m_arrived.notify_all();
    });
}

TLmpsSession::~TLmpsSession() {
    m_client.Disconnect();
}

TOutcome TLmpsSession::Connect(const std::string& host, std::uint16_t port,
                               int connectTimeoutSeconds) {
    const std::string where = host + ":" + std::to_string(port);
    // Seconds become milliseconds in 64-bit arithmetic, so a large int timeout cannot overflow.
    m_client.SetConnectTimeout(std::int64_t{connectTimeoutSeconds} * 1000);
    if (!m_client.Connect(host, port)) {
        const std::string reason = m_client.LastConnectError();
        return {TExitCode::kFailure,
                "cannot connect to " + where + (reason.empty() ? "" : ": " + reason)};
    }
    std::unique_lock<std::mutex> guard(m_lock);
    // Packets that arrive before the server information are dropped; on true the server
    // information packet is left at the front. wait_for rechecks this on each wakeup, up to
    // kWaitMs, which the message prints as "30 s".
    const auto found = [this] {
        while (!m_inbox.empty()) {
            if (m_inbox.front()->Type() == "serverinfo") return true;
            m_inbox.pop_front();
        }
        return false;
    };
    if (!m_arrived.wait_for(guard, std::chrono::milliseconds(kWaitMs), found)) {
        return {TExitCode::kFailure, "connected to " + where +
                                         ", but no server information came "
                                         "within " +
                                         std::to_string(kWaitMs / 1000) +
                                         " s: is it a project server?"};
    }
    // The uid becomes the login challenge; the packet is removed after both values are read.
    m_challenge = RootChild(*m_inbox.front(), "uid");
    m_batchOffer = ReadBatchOffer(*m_inbox.front());
    m_inbox.pop_front();
    return {};
}

TOutcome TLmpsSession::Login(const std::string& login, const std::string& password) {
    auto request = NewPacket("login");
    request->Document().AddValue("login", login);
    // The password itself is never sent: only a proof made from its digest and the challenge.
    request->Document().AddValue("password", LoginProof(PasswordDigest(password), m_challenge));
    request->Document().AddInteger("roles", 0);
    std::unique_ptr<TXMLPacket> reply;
    m_client.SendPacket(std::move(request), &reply, nullptr, kWaitMs, "msg");
    if (!reply) return {TExitCode::kFailure, "no answer to the login"};
    // A missing success child is also a refusal, and an empty message gets the text "login
    // refused".
    if (RootChild(*reply, "success") != "1") {
        std::string message = RootChild(*reply, "message");
        if (message.empty()) message = "login refused";
        return {TExitCode::kRefused, message};
    }
    return {};
}

std::unique_ptr<TXMLPacket> TLmpsSession::Request(std::unique_ptr<TXMLPacket> request,
                                                  std::int64_t waitMs) {
    std::unique_ptr<TXMLPacket> reply;
    // A failed send returns null and leaves the connection open; only a send with no reply in time
    // closes it.
    if (!m_client.SendPacket(std::move(request), &reply, nullptr, waitMs, {})) return nullptr;
    // A late answer would be taken for the answer to the next request: the connection is out
    // of step and is closed.
    if (!reply) m_client.Disconnect();
    return reply;
}

}  // namespace lm
