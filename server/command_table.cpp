/*
 * Holds the protocol's command rows and answers lookups and access checks over them. The static
 * rows give each command its login need, its rights mask, its refusal style and, for three of
 * them, the batch flag. On first use BindHandlers copies the rows and fills in handlers from each
 * family's bindings, matched by name. CommandTable, FindCommand and RefusalReason all read that
 * bound copy: FindCommand maps a request type to its row, and RefusalReason decides whether a
 * connection in a given state may run it.
 */
#include "server/command_table.h"

#include <array>

#include "server/login_handler.h"
#include "server/sync_commands.h"

namespace lm {

namespace {

// kLogin is zero, so the row asks for no right beyond the login. On the "login" row itself
// needsLogin is false, so no check applies at all.
constexpr std::uint32_t kLogin = 0;
// Each mask is an OR of right flags, and a connection passes when it holds any one of them.
// kDeployOrPublish therefore lets in deployers and publishers alike.
constexpr std::uint32_t kDeployOrPublish = kRightDeploy | kRightPublish;
constexpr std::uint32_t kPublish = kRightPublish;
constexpr std::uint32_t kPublishOrStyles = kRightPublish | kRightStyleCreation;
constexpr std::uint32_t kPublishOrSync = kRightPublish | kRightSync;
constexpr std::uint32_t kStyles = kRightStyleCreation;
constexpr std::uint32_t kStylesOrSync = kRightStyleCreation | kRightSync;
constexpr std::uint32_t kShows = kRightShowCreation;
constexpr std::uint32_t kAdmin = kRightAdmin;
constexpr std::uint32_t kSync = kRightSync;

// Short aliases keep the rows on one line each. kMsg rows answer a refusal with a msg reply, and
// kNone rows stay silent.
constexpr TRefusal kMsg = TRefusal::kMsgReply;
constexpr TRefusal kNone = TRefusal::kNoReply;

// name, handler, needs login, rights (any of), refusal answer
const std::array<TCommand, 59> kRows{{
    {"login", HandleLogin, false, kLogin, kMsg},
    {"monitorevents", HandleMonitorEvents, true, kLogin, kNone},
    {"getusers", nullptr, true, kAdmin, kMsg},
    {"getroles", nullptr, true, kLogin, kMsg},
    {"smallcomparefiles", nullptr, true, kPublishOrSync, kMsg},
    {"rxfile", nullptr, true, kPublishOrSync, kNone},
    {"txfile", nullptr, true, kDeployOrPublish, kMsg},
    {"regfile", nullptr, true, kPublishOrSync, kNone},
    {"getshows", nullptr, true, kLogin, kMsg},
    {"getprojectrev", nullptr, true, kLogin, kMsg},
    {"getshowrev", nullptr, true, kLogin, kMsg},
    {"createprojectrev", nullptr, true, kPublish, kMsg},
    {"getrevisions", nullptr, true, kLogin, kMsg},
    {"getrevision", nullptr, true, kLogin, kMsg},
    {"getrevinfo", nullptr, true, kLogin, kMsg},
    {"getrevisionfiles", nullptr, true, kLogin, kMsg},
    {"finalizerev", nullptr, true, kPublish, kNone},
    {"getstyles", nullptr, true, kLogin, kMsg},
    {"newstyle", nullptr, true, kStyles, kMsg},
    {"updatestyle", nullptr, true, kStyles, kNone},
    {"deletestyle", nullptr, true, kStylesOrSync, kNone},
    {"newcategory", nullptr, true, kStyles, kMsg},
    {"updatecategory", nullptr, true, kStyles, kNone},
    {"deletecategory", nullptr, true, kStylesOrSync, kNone},
    {"updateuserrole", nullptr, true, kAdmin, kMsg},
    {"deleteuserrole", nullptr, true, kAdmin, kMsg},
    {"updateuser", nullptr, true, kAdmin, kMsg},
    {"deleteuser", nullptr, true, kAdmin, kMsg},
    {"updateshow", nullptr, true, kShows, kMsg},
    {"deleteshow", nullptr, true, kShows, kMsg},
    {"updateshowaccess", nullptr, true, kShows, kMsg},
    {"assignrevids", nullptr, true, kPublishOrStyles, kNone},
    {"deleterevision", nullptr, true, kPublish, kNone},
    {"getthumbnail", nullptr, true, kLogin, kMsg},
    {"getsyncgroups", nullptr, true, kAdmin, kMsg},
    {"updatesyncgroup", nullptr, true, kAdmin, kMsg},
    {"deletesyncgroup", nullptr, true, kAdmin, kMsg},
    {"showtosyncgroup", nullptr, true, kAdmin, kMsg},
    {"getsyncedshows", nullptr, true, kAdmin, kMsg},
    {"getsyncservers", nullptr, true, kAdmin, kMsg},
    {"updatesyncserver", nullptr, true, kAdmin, kMsg},
    {"deletesyncserver", nullptr, true, kAdmin, kMsg},
    {"svrtosyncgroup", nullptr, true, kAdmin, kMsg},
    {"getsyncgroupsvrlist", nullptr, true, kAdmin, kMsg},
    {"removesvrfromsyncgroup", nullptr, true, kAdmin, kMsg},
    {"removeshowfromsyncgroup", nullptr, true, kAdmin, kMsg},
    {"getsyncinfo", nullptr, true, kSync, kMsg},
    {"updateshowguid", nullptr, true, kSync, kMsg},
    {"synccatstyles", nullptr, true, kSync, kMsg},
    {"updatecreateproject", nullptr, true, kSync, kMsg},
    {"updatecreateprojectrev", nullptr, true, kSync, kMsg},
    {"comprevfiles", nullptr, true, kPublishOrSync, kMsg},
    {"finalizeprojectrev", nullptr, true, kSync, kNone},
    {"deleterevbyguid", nullptr, true, kSync, kNone},
    {"moverevbyguid", nullptr, true, kSync, kNone},
    {"getsyncstatus", nullptr, true, kAdmin, kMsg},
    {"regfiles", nullptr, true, kPublishOrSync, kMsg, true},
    {"rxfiles", nullptr, true, kPublishOrSync, kMsg, true},
    {"copyrevfiles", nullptr, true, kPublishOrSync, kMsg, true},
}};

using TCommandArray = std::array<TCommand, 59>;

// The rows with the handlers of every family bound to them. A binding whose name has no row
// is a programming error caught by the tests (it would never be dispatched).
TCommandArray BindHandlers() {
    // The binding works on a copy of the static rows, so kRows itself keeps its null handlers.
    TCommandArray commands = kRows;
    // Families are scanned in this order, and each match overwrites the handler. If two families
    // bind the same name, the family scanned later wins.
    for (const auto families : {ShowCommandHandlers(), FileTransferCommandHandlers(),
                                AdminCommandHandlers(), SyncAdminCommandHandlers(),
                                SyncPeerCommandHandlers(), BatchCommandHandlers()}) {
        for (const TCommandBinding& binding : families) {
            // Every binding is compared against all 59 rows. A binding whose name matches no row
            // is dropped without notice, and a row that no binding names keeps its null handler.
            for (TCommand& command : commands) {
                if (command.name == binding.name) command.handler = binding.handler;
            }
        }
    }
    return commands;
}

const TCommandArray& Commands() {
    // A function-local static is initialised exactly once, on the first call from any thread, and
    // the language makes that initialisation thread-safe. Binding therefore happens lazily, and
    // every later call returns the same array.
    static const TCommandArray commands = BindHandlers();
    return commands;
}

}  // namespace

std::span<const TCommand> CommandTable() {
    // The span views the static array, so it stays valid for the rest of the run.
    return Commands();
}

const TCommand* FindCommand(std::string_view type) {
    // Returns the first match in table order. Names compare exactly, so "Login" or "getshows "
    // finds nothing and yields null.
    for (const TCommand& command : Commands()) {
        if (command.name == type) return &command;
    }
    return nullptr;
}

std::optional<std::string> RefusalReason(const TCommand& command, bool loggedIn,
                                         const TRightsFlags& rights) {
    // Only the "login" row has needsLogin false, and it is never refused, whatever rights the
    // connection holds.
    if (!command.needsLogin) return std::nullopt;
    // The login check comes before the rights check. A connection that has not logged in gets the
    // not-logged-in message even for rows whose rights are 0.
    if (!loggedIn) return std::string(kNotLoggedInMessage);
    if (HasAnyRight(rights, command.rights)) return std::nullopt;
    // Every right of the row is missing: the check names the last of them in its order.
    return CheckRights(rights, command.rights).message;
}

}  // namespace lm
