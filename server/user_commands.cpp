// Accounts and roles: listing, creating or updating by id, and deleting. Users are only marked
// deleted; roles go for good (the schema removes their memberships and show access rows).
// The stored password digest is written as the client sends it and is never logged or listed.
#include <stdexcept>
#include <string>
#include <vector>

#include "database/connection.h"
#include "foundation/xml_unicode.h"
#include "server/admin_commands.h"
#include "server/p_server.h"
#include "server/replies.h"
#include "server/request_args.h"

namespace lm {

namespace {

// The built-in administrator user and role.
constexpr std::int64_t kBuiltInId = 1;

// The six rights columns of a role, in the order "getroles" lists them.
constexpr const char* kRightsColumns[] = {"read", "write", "admin", "styles", "shows", "sync"};

// The `id` child of a create-or-update request: missing or empty means create (0).
std::int64_t RecordId(const TXMLUnicode& args) {
    return RequiredDecimal(DecimalChild(args, "id"), "id", args.ChildText("id").Text());
}

// Runs the statement for the id in the request's subtype in a transaction and answers with a
// success reply; an error reply (failure text + subtype) when the subtype is not a number or
// names the built-in record.
TAdminReply DeleteUnlessBuiltIn(TPServer& server, TXMLPacket& request, const char* sql,
                                const char* failure, const char* change) {
    const std::string subtype = request.Subtype();
    const auto id = ParseDecimal(subtype, std::nullopt);
    if (!id || *id == kBuiltInId) return ErrorReply(failure + subtype);

    auto database = server.GetConnection();
    database->StartTransaction();
    database->Execute(sql, {std::to_string(*id)});
    database->Commit();
    auto reply = SuccessReply();
    server.NotifyChange(change);
    return reply;
}

struct TUserRow {
    std::int64_t id = 0;
    std::string name, login, description, department, email, phone;
};

}  // namespace

TAdminReply HandleGetUsers(TPServer& server, TPClient&, TXMLPacket&) {
    auto database = server.GetConnection();
    std::vector<TUserRow> users;
    TResultSet& rows = database->Open("SELECT * FROM users WHERE deleted=FALSE ORDER BY name");
    for (; !rows.Eof(); rows.Next()) {
        users.push_back({rows.AsInt64("id"), rows.AsString("name"), rows.AsString("login"),
                         rows.AsString("description"), rows.AsString("department"),
                         rows.AsString("email"), rows.AsString("phone")});
    }

    auto reply = ListReply("userlist");
    TXMLUnicode& list = reply->Document();
    for (const TUserRow& user : users) {
        list.AddElement("user");
        list.AddInt64("id", user.id);
        list.AddValue("name", user.name);
        list.AddValue("login", user.login);
        list.AddValue("description", user.description);
        list.AddValue("department", user.department);
        list.AddValue("email", user.email);
        list.AddValue("phone", user.phone);
        list.AddElement("roles");
        TResultSet& roles = database->Open(
            "SELECT roleid FROM userroles WHERE userid=$1 ORDER BY id", {std::to_string(user.id)});
        for (; !roles.Eof(); roles.Next()) list.AddInt64("id", roles.AsInt64(0));
        list.SelectParent();
        list.SelectParent();
    }
    return reply;
}

TAdminReply HandleGetRoles(TPServer& server, TPClient&, TXMLPacket&) {
    auto database = server.GetConnection();
    TResultSet& rows = database->Open("SELECT * FROM roles ORDER BY id");
    auto reply = ListReply("roles");
    TXMLUnicode& list = reply->Document();
    for (; !rows.Eof(); rows.Next()) {
        list.AddElement("role");
        list.AddInt64("id", rows.AsInt64("id"));
        list.AddValue("name", rows.AsString("name"));
        for (const char* column : kRightsColumns) list.AddBoolean(column, rows.AsBoolean(column));
        list.AddValue("description", rows.AsString("description"));
        list.SelectParent();
    }
    return reply;
}

TAdminReply HandleUpdateUser(TPServer& server, TPClient&, TXMLPacket& request) {
    TXMLUnicode& args = AdminArguments(request);
    std::int64_t id = RecordId(args);
    const auto roles = ChildIdList(args, "roles");
    const std::string password = args.ChildText("password").AsString();

    auto database = server.GetConnection();
    database->StartTransaction();
    TQueryBuilder& builder = database->Builder;
    builder.SetTable("users");
    for (const char* column : {"name", "login", "description", "department", "email", "phone"}) {
        builder.SetValue(column, args.ChildText(column).AsString());
    }
    // An update without a password keeps the stored digest.
    if (!password.empty()) builder.SetValue("password", password);
    id = InsertOrUpdate(*database, id, "users_id_seq");

    if (id != kBuiltInId && roles) {
        ReplaceLinks(*database, "userroles", "userid", id, "roleid", *roles);
    }
    database->Commit();
    auto reply = SuccessReply(id);
    server.NotifyChange("user");
    return reply;
}

TAdminReply HandleDeleteUser(TPServer& server, TPClient&, TXMLPacket& request) {
    return DeleteUnlessBuiltIn(server, request, "UPDATE users SET deleted=TRUE WHERE id=$1",
                               "Failed deleting user ID: ", "user");
}

TAdminReply HandleUpdateUserRole(TPServer& server, TPClient&, TXMLPacket& request) {
    TXMLUnicode& args = AdminArguments(request);
    std::int64_t id = RecordId(args);

    auto database = server.GetConnection();
    database->StartTransaction();
    TQueryBuilder& builder = database->Builder;
    builder.SetTable("roles");
    builder.SetValue("name", args.ChildText("name").AsString());
    builder.SetValue("description", args.ChildText("description").AsString());
    for (const char* column : kRightsColumns) {
        builder.SetValueBool(column, args.ChildText(column).AsBoolean(false));
    }
    id = InsertOrUpdate(*database, id, "roles_id_seq");
    database->Commit();
    auto reply = SuccessReply(id);
    server.NotifyChange("userrole");
    return reply;
}

TAdminReply HandleDeleteUserRole(TPServer& server, TPClient&, TXMLPacket& request) {
    return DeleteUnlessBuiltIn(server, request, "DELETE FROM roles WHERE id=$1",
                               "Failed deleting user role ID: ", "userrole");
}

}  // namespace lm
