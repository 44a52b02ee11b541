/*
 * Implements the monitor server. The constructor makes every accepted connection a TMonitorPeer
 * and routes new connections to Greet. Greet drops non-loopback peers and sends each remaining
 * peer a serverinfo packet carrying a fresh uid. HandleRequest passes "login" to HandleLogin,
 * which checks the peer's proof against a digest of the shared secret and that uid, and on success
 * stores the appname as the peer's label. Status and alert packets become single output lines
 * through Write, whose mutex keeps lines from concurrent connection threads from interleaving. The
 * uid must exist before a login arrives, because the expected digest is built from it.
 */
#include "monitor_service.h"

#include <openssl/crypto.h>

#include "foundation/guid.h"
#include "monitor/monitor_handshake.h"

namespace lm {
namespace {

// The state of one monitored program's connection.
class TMonitorPeer final : public TXMLClient {
public:
    // HandleLogin passes this value, with the scrambled secret, to MonitorLoginDigest to compute
    // the proof it expects from this peer.
    std::string uid;    // set before the serverinfo goes out
    std::string label;  // processing thread only; empty until a login is accepted
};

// Bytes below 0x20 and DEL become spaces, while bytes from 0x80 upward are kept, so UTF-8 text
// passes through. For example, "a\nb" becomes "a b". An empty result becomes "-", so each output
// line keeps all three space-separated fields.
std::string OneLine(std::string_view text) {
    std::string line(text);
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = ' ';
        }
    }
    return line.empty() ? "-" : line;
}

// This is a text prefix test on the dotted form, so only IPv4 127.x.x.x addresses pass. "::1"
// fails it.
bool IsLoopback(const std::string& address) {
    return address.rfind("127.", 0) == 0;
}

// CRYPTO_memcmp's running time does not depend on where the bytes differ. An empty digest never
// matches, so an empty subtype cannot pass against an empty expected value.
bool SameDigest(const std::string& a, const std::string& b) {
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

TMonitorService::TMonitorService(TMonitorServiceOptions options, TLineWriter output,
                                 TLineWriter diagnostics)
    : m_options(std::move(options)),
      m_output(std::move(output)),
      m_diagnostics(std::move(diagnostics)) {
    // Every connection this server creates is a TMonitorPeer, which is why the dynamic_casts in
    // Greet and HandleRequest find one.
    SetConnectionFactory([] { return std::make_unique<TMonitorPeer>(); });
    SetOnClientConnected([this](TSocketClient& connection) { Greet(connection); });
}

TMonitorService::~TMonitorService() {
    // Shutdown is called from the derived destructor, so it runs while m_writeLock and both
    // writers still exist.
    Shutdown();
}

void TMonitorService::Greet(TSocketClient& connection) {
    auto* peer = dynamic_cast<TMonitorPeer*>(&connection);
    if (peer == nullptr) {
        return;
    }
    // This check applies in addition to the loopback bind address that main sets.
    if (!IsLoopback(peer->Host())) {
        Write(m_diagnostics, "Connection from " + peer->Host() + " refused: not a local program");
        peer->Disconnect();
        return;
    }
    peer->uid = TGUID::New().ToString();
    auto info = NewPacket("serverinfo");
    info->Document().AddValue("version", m_options.version);
    info->Document().AddInteger("protocolversion", m_options.protocolVersion);
    info->Document().AddValue("uid", peer->uid);
    peer->SendPacket(std::move(info));
}

std::unique_ptr<TXMLPacket> TMonitorService::HandleRequest(TXMLClient& connection,
                                                           TXMLPacket& request) {
    auto* peer = dynamic_cast<TMonitorPeer*>(&connection);
    if (peer == nullptr) {
        return nullptr;
    }
    // A peer without an accepted login is shown as "-".
    const std::string label = peer->label.empty() ? "-" : peer->label;
    if (request.Type() == "login") {
        return HandleLogin(connection, request);
    }
    if (request.Type() == "status") {
        const TXMLElement* root = request.Document().Root();
        // The status name is the element name of the root's first child, and its text is the
        // value. For example, <cpu>42</cpu> from label "app" gives "app cpu 42". A status packet
        // without a child writes nothing.
        const TXMLElement* status = root != nullptr ? root->FirstChild() : nullptr;
        if (status != nullptr) {
            Write(m_output,
                  label + " " + OneLine(status->Name()) + " " + OneLine(status->Text().AsString()));
        }
    } else if (request.Type() == "alert") {
        // An alert carries its name in the subtype, and "-" fills the value field.
        Write(m_output, label + " " + OneLine(request.Subtype()) + " -");
    }
    return nullptr;  // "noop" and anything else is ignored
}

std::unique_ptr<TXMLPacket> TMonitorService::HandleLogin(TXMLClient& connection,
                                                         TXMLPacket& request) {
    // HandleRequest has already confirmed this is a TMonitorPeer before calling here.
    auto& peer = static_cast<TMonitorPeer&>(connection);
    TXMLUnicode& document = request.Document();
    // The root is selected first, so "appname" is looked up among the root's children.
    document.SelectRoot();
    const std::string appName = OneLine(document.ChildText("appname").AsString());
    const bool accepted =
        SameDigest(request.Subtype(), MonitorLoginDigest(m_options.scrambledSecret, peer.uid));
    // A refused login does not disconnect the peer, and it leaves any earlier accepted label
    // unchanged. A reply is returned in both cases.
    if (accepted) {
        peer.label = appName;
        Write(m_diagnostics, "Login accepted: " + appName);
    } else {
        Write(m_diagnostics, "Login refused: " + appName + " from " + peer.Host());
    }
    auto reply = NewPacket("msg", "login");
    reply->Document().AddBoolean("success", accepted);
    reply->Document().AddValue("message", accepted ? "Login accepted" : "Login refused");
    return reply;
}

void TMonitorService::Write(const TLineWriter& writer, const std::string& line) {
    // An empty writer silently drops the line.
    if (!writer) {
        return;
    }
    // Processing threads of different connections may call Write at the same time, and the lock
    // hands lines to the writer one at a time.
    std::lock_guard guard(m_writeLock);
    writer(line);
}

}  // namespace lm
