#include "server/login_handler.h"

#include <chrono>
#include <thread>

#include "database/connection.h"
#include "foundation/log_file.h"
#include "foundation/login_proof.h"
#include "foundation/utils.h"
#include "server/p_client.h"
#include "server/p_server.h"
#include "server/replies.h"
#include "server/rights.h"

namespace lm {

namespace {

// The login column folded like UpperAscii: only ASCII letters, whatever the database's locale.
constexpr const char* kFindAccount =
    "SELECT id, name, guid, password FROM users "
    "WHERE translate(login, 'abcdefghijklmnopqrstuvwxyz', 'ABCDEFGHIJKLMNOPQRSTUVWXYZ')=$1 "
    "AND deleted IS NOT TRUE ORDER BY id LIMIT 1";

constexpr const char* kAccountRights =
    "SELECT r.read, r.write, r.admin, r.styles, r.shows, r.sync "
    "FROM userroles ur, roles r WHERE ur.userid=$1 AND r.id=ur.roleid";

void LoadRights(TConnection& connection, std::int64_t userId, TRightsFlags& flags) {
    TResultSet& rows = connection.Open(kAccountRights, {std::to_string(userId)});
    for (; !rows.Eof(); rows.Next()) {
        flags.read = flags.read || rows.AsBoolean("read");
        flags.write = flags.write || rows.AsBoolean("write");
        flags.admin = flags.admin || rows.AsBoolean("admin");
        flags.styles = flags.styles || rows.AsBoolean("styles");
        flags.shows = flags.shows || rows.AsBoolean("shows");
        flags.sync = flags.sync || rows.AsBoolean("sync");
    }
}

// A login name as the log shows it: quoted, control characters as '?', at most 64 characters,
// so that no name can forge or flood log lines.
std::string LoggedName(std::string_view login) {
    constexpr std::size_t kMaxShown = 64;
    std::string shown = "\"";
    for (const char c : login.substr(0, kMaxShown)) {
        const auto byte = static_cast<unsigned char>(c);
        shown.push_back(byte < 0x20 || byte == 0x7f ? '?' : c);
    }
    return shown + (login.size() > kMaxShown ? "...\"" : "\"");
}

// Logs a refused login (never the proof) and answers it. An unknown login waits as long as a
// wrong password, so that the answer's timing does not tell which accounts exist.
std::unique_ptr<TXMLPacket> RefuseLogin(TPClient& connection, std::string_view login,
                                        const std::string& reason, const std::string& message,
                                        bool pause) {
    Log("Failed login " + LoggedName(login) + " from " + connection.Host() + ": " + reason);
    // Slows guessing on this connection only: its later requests wait, others do not.
    if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(kWrongPasswordPauseMs));
    return MsgReply(false, message);
}

}  // namespace

std::unique_ptr<TXMLPacket> HandleLogin(TPServer& server, TPClient& connection,
                                        TXMLPacket& request) {
    // Whatever an earlier login on this connection granted ends here.
    connection.ClearLogin();

    TXMLUnicode& document = request.Document();
    document.SelectRoot();
    const std::string login = document.ChildText("login").AsString();
    const std::string proof = document.ChildText("password").AsString();
    const std::int32_t required = document.ChildText("roles").AsInteger(kRightAdmin);

    auto database = server.GetConnection();
    TResultSet& account = database->Open(kFindAccount, {UpperAscii(login)});
    if (account.Eof()) {
        return RefuseLogin(connection, login, "no such login",
                           "Project Server login does not exist.", true);
    }

    const std::string digest = account.AsString("password");
    if (!CheckLoginProof(digest, connection.Challenge(), proof)) {
        return RefuseLogin(connection, login, "wrong password", "Invalid password for login.",
                           true);
    }

    const std::int64_t userId = account.AsInt64("id");
    connection.SetUser(userId, account.AsString("name"), account.FieldToGUID("guid"));
    LoadRights(*database, userId, connection.Rights());
    // A sync run names the server it pushes from; other clients send nothing.
    if (const auto origin = ParseGUID(document.ChildText("serverguid").AsString())) {
        connection.SetPeerServerGUID(*origin);
    }

    const TRightsCheck check = CheckRights(connection.Rights(), required);
    auto reply = check.ok ? MsgReply(true, {}, "login")
                          : RefuseLogin(connection, login, check.message, check.message, false);
    reply->Document().AddInteger("roles", RightsMask(connection.Rights()));
    return reply;
}

std::unique_ptr<TXMLPacket> HandleMonitorEvents(TPServer&, TPClient& connection, TXMLPacket&) {
    connection.SetMonitorEvents();
    return nullptr;
}

}  // namespace lm
