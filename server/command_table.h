// The protocol's commands as data: one row per command name, in dispatch order, with its
// handler, the access it needs and how it answers a refusal.
//
// Access: every command but "login" needs a logged-in connection; `rights` lists the rights of
// which the connection must hold at least one (admin holds them all; 0: a login suffices).
// A refused command answers as the command answers a failure: `refusal` kMsgReply sends a msg
// reply (success "0" and the reason); kNoReply sends nothing and the refusal is logged.
//
// A row whose handler is null is a command whose handling is not built yet: once access has
// been granted, the dispatcher treats it like an unknown type (no reply, no log line).
// "noop", the keep-alive, is not a command: it is an unknown type and gets nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/rights.h"

namespace lm {

class TPClient;
class TPServer;
class TXMLPacket;

// Reads the request, may raise (the dispatcher logs and answers nothing); returns the reply or
// null. Runs on the connection's processing thread.
using TCommandHandler = std::unique_ptr<TXMLPacket> (*)(TPServer& server, TPClient& connection,
                                                        TXMLPacket& request);

enum class TRefusal { kMsgReply, kNoReply };

// A handler that a family of commands provides for one command name.
struct TCommandBinding {
    std::string_view name;
    TCommandHandler handler;
};

struct TCommand {
    std::string_view name;
    TCommandHandler handler;  // null: not built yet
    bool needsLogin;
    std::uint32_t rights;  // any of these; 0 = none beyond the login
    TRefusal refusal;
    bool batch = false;  // one of the batch commands, which a setting can switch off
};

inline constexpr const char* kNotLoggedInMessage = "This connection has not logged in.";

// The handlers of each family of commands, one file per family; the table binds them to its
// rows by name the first time it is used.
std::span<const TCommandBinding> ShowCommandHandlers();          // show_commands.cpp
std::span<const TCommandBinding> FileTransferCommandHandlers();  // file_commands.cpp
std::span<const TCommandBinding> AdminCommandHandlers();         // admin_commands.cpp
std::span<const TCommandBinding> BatchCommandHandlers();         // batch_commands.cpp

// Every command, in dispatch order.
std::span<const TCommand> CommandTable();
// The first row whose name equals type (case-sensitive), or null.
const TCommand* FindCommand(std::string_view type);

// Why the command is refused on a connection in that state, or nothing when it may run: the
// not-logged-in message, or the CheckRights message for the command's rights.
std::optional<std::string> RefusalReason(const TCommand& command, bool loggedIn,
                                         const TRightsFlags& rights);

}  // namespace lm
