// The commands of a connection's own session: "login" (the challenge proof, the account's
// rights and the check of the rights the client requires) and "monitorevents".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace lm {

class TPClient;
class TPServer;
class TXMLPacket;

// How long a wrong password or an unknown login holds the connection's processing thread
// before the reply.
inline constexpr std::int64_t kWrongPasswordPauseMs = 2000;

// "login": children `login`, `password` (the proof), `roles` (required mask, default 1). Always
// answers with a msg reply; starts from a logged-out connection without rights. A refused login
// leaves the log line "Failed login "<login>" from <peer address>: <reason>".
std::unique_ptr<TXMLPacket> HandleLogin(TPServer& server, TPClient& connection,
                                        TXMLPacket& request);
// "monitorevents": the connection receives change notifications from now on. No reply.
std::unique_ptr<TXMLPacket> HandleMonitorEvents(TPServer& server, TPClient& connection,
                                                TXMLPacket& request);

}  // namespace lm
