// The handlers of the administration commands and the argument readers they share. Each
// follows the handler conventions of the command table: it takes its own database connection,
// reads its arguments strictly (request_args.h: an id that does not read takes the command's
// failure path) and returns its reply, or null for the commands that never reply.
//
//   user_commands.cpp        getusers, getroles, updateuser, deleteuser, updateuserrole,
//                            deleteuserrole
//   show_admin_commands.cpp  updateshow, deleteshow, updateshowaccess
//   style_commands.cpp       getstyles, newstyle, updatestyle, deletestyle, newcategory,
//                            updatecategory, deletecategory
//
// The built-in administrator role and user (both id 1) cannot be deleted, and the roles of
// user 1 cannot be changed, through these commands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace lm {

class TConnection;
class TPClient;
class TPServer;
class TXMLPacket;
class TXMLUnicode;

using TAdminReply = std::unique_ptr<TXMLPacket>;

// The request's document with the cursor on its root.
TXMLUnicode& AdminArguments(TXMLPacket& request);

// The ids of the `id` children of the root's element `listName`, in order; nothing when the
// request has no such element (an empty element gives an empty list). Raises
// std::invalid_argument when a child is not a decimal number.
std::optional<std::vector<std::int64_t>> ChildIdList(const TXMLUnicode& request,
                                                     std::string_view listName);

// Runs the builder's values (table and values set) as an UPDATE of the record `id`, or, when id
// is 0, as an INSERT of a new record whose id is drawn from the sequence and written
// explicitly. Returns the record's id; raises when no id can be drawn or the statement fails.
std::int64_t InsertOrUpdate(TConnection& database, std::int64_t id, const char* sequence);

// Replaces the link rows of `key` in a table of (keyColumn, valueColumn) pairs, such as a
// user's roles or a show's access list: deletes them, then inserts one row per value. The
// table and column names are our own; the values are bound.
void ReplaceLinks(TConnection& database, const char* table, const char* keyColumn, std::int64_t key,
                  const char* valueColumn, const std::vector<std::int64_t>& values);

TAdminReply HandleGetUsers(TPServer& server, TPClient& client, TXMLPacket& request);
TAdminReply HandleGetRoles(TPServer& server, TPClient& client, TXMLPacket& request);
TAdminReply HandleUpdateUser(TPServer& server, TPClient& client, TXMLPacket& request);
TAdminReply HandleDeleteUser(TPServer& server, TPClient& client, TXMLPacket& request);
TAdminReply HandleUpdateUserRole(TPServer& server, TPClient& client, TXMLPacket& request);
TAdminReply HandleDeleteUserRole(TPServer& server, TPClient& client, TXMLPacket& request);

TAdminReply HandleUpdateShow(TPServer& server, TPClient& client, TXMLPacket& request);
TAdminReply HandleDeleteShow(TPServer& server, TPClient& client, TXMLPacket& request);
TAdminReply HandleUpdateShowAccess(TPServer& server, TPClient& client, TXMLPacket& request);

TAdminReply HandleGetStyles(TPServer& server, TPClient& client, TXMLPacket& request);
TAdminReply HandleNewStyle(TPServer& server, TPClient& client, TXMLPacket& request);
TAdminReply HandleUpdateStyle(TPServer& server, TPClient& client, TXMLPacket& request);
TAdminReply HandleDeleteStyle(TPServer& server, TPClient& client, TXMLPacket& request);
TAdminReply HandleNewCategory(TPServer& server, TPClient& client, TXMLPacket& request);
TAdminReply HandleUpdateCategory(TPServer& server, TPClient& client, TXMLPacket& request);
TAdminReply HandleDeleteCategory(TPServer& server, TPClient& client, TXMLPacket& request);

}  // namespace lm
