// One logged-in connection of lmps to the project server: connects, takes the server
// information packet (its `uid` is the login challenge), logs in with the challenge proof and
// sends requests. Every wait is bounded. Not thread-safe: one thread drives a session.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/lmps_args.h"
#include "messaging/batch_offer.h"
#include "messaging/xml_client.h"
#include "messaging/xml_packet.h"

namespace lm {

struct TOutcome {
    TExitCode code = TExitCode::kSuccess;
    std::string message;  // why it failed; empty on success
    bool ok() const { return code == TExitCode::kSuccess; }
};

class TLmpsSession final {
public:
    static constexpr std::int64_t kWaitMs = 30000;

    TLmpsSession();
    ~TLmpsSession();
    TLmpsSession(const TLmpsSession&) = delete;
    TLmpsSession& operator=(const TLmpsSession&) = delete;

    // Connects (giving up after connectTimeoutSeconds) and waits for the server information
    // packet. Failure on no connection, with the reason (refused, timed out, host name not
    // found), or on no server information.
    [[nodiscard]] TOutcome Connect(const std::string& host, std::uint16_t port,
                                   int connectTimeoutSeconds = kLmpsDefaultConnectSeconds);
    // Logs in (no rights demanded at login; each command is checked by the server). A wrong
    // login or password is kRefused with the server's message.
    [[nodiscard]] TOutcome Login(const std::string& login, const std::string& password);

    // Sends the request and waits for the next packet of any type; null when none came or the
    // send failed. A refusal comes back as a "msg" packet with success 0 (see IsRefusal). When
    // no answer comes in time the connection is closed, so that no late answer is ever taken
    // for the answer to a later request.
    std::unique_ptr<TXMLPacket> Request(std::unique_ptr<TXMLPacket> request,
                                        std::int64_t waitMs = kWaitMs);

    TXMLClient& Connection() { return m_client; }

    // What the server's information packet offered of the batch commands ("regfiles",
    // "rxfiles"): nothing from a server without them, or one that has them switched off.
    const TBatchOffer& BatchOffer() const { return m_batchOffer; }
    // Files per page of "getrevisionfiles" when the server offers pages, else 0.
    std::int64_t RevisionFilesPage() const { return m_batchOffer.listPage; }

private:
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::deque<std::unique_ptr<TXMLPacket>> m_inbox;  // guarded by m_lock
    std::string m_challenge;
    TBatchOffer m_batchOffer;
    // Last: its threads end before the inbox goes.
    TXMLClient m_client;
};

// True for a "msg" reply with success 0: the server refused the request.
bool IsRefusal(TXMLPacket& reply);
// The text of a child of the packet's root.
std::string RootChild(TXMLPacket& packet, std::string_view name);
// The text of an element's child; empty when it has none.
std::string ChildText(const TXMLElement& element, std::string_view name);
// The elements called name directly below the packet's root, in order.
std::vector<const TXMLElement*> RootElements(const TXMLPacket& packet, std::string_view name);

// Sends the request and returns its answer; null when none came (outcome: failure, "no answer
// from the server") or when the server refused it (outcome: refused, "refused: <its reason>").
std::unique_ptr<TXMLPacket> AnswerTo(TLmpsSession& session, std::unique_ptr<TXMLPacket> request,
                                     TOutcome& outcome,
                                     std::int64_t waitMs = TLmpsSession::kWaitMs);

}  // namespace lm
