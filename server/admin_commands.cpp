// Administration: users, roles, show settings and access, styles and categories. This file
// binds the family's handlers to their command names and holds the argument readers they share.
#include "server/admin_commands.h"

#include <stdexcept>
#include <string>

#include "database/connection.h"
#include "foundation/xml_unicode.h"
#include "messaging/xml_packet.h"
#include "server/command_table.h"
#include "server/request_args.h"

namespace lm {

namespace {

// Lives for the whole program, so the span AdminCommandHandlers returns over it stays valid.
const TCommandBinding kAdminCommands[] = {
    {"getusers", HandleGetUsers},
    {"getroles", HandleGetRoles},
    {"getstyles", HandleGetStyles},
    {"newstyle", HandleNewStyle},
    {"updatestyle", HandleUpdateStyle},
    {"deletestyle", HandleDeleteStyle},
    {"newcategory", HandleNewCategory},
    {"updatecategory", HandleUpdateCategory},
    {"deletecategory", HandleDeleteCategory},
    {"updateuserrole", HandleUpdateUserRole},
    {"deleteuserrole", HandleDeleteUserRole},
    {"updateuser", HandleUpdateUser},
    {"deleteuser", HandleDeleteUser},
    {"updateshow", HandleUpdateShow},
    {"deleteshow", HandleDeleteShow},
    {"updateshowaccess", HandleUpdateShowAccess},
};

}  // namespace

TXMLUnicode& AdminArguments(TXMLPacket& request) {
    // Moves the cursor to the root before handing the document out, so handlers read from the root
    // whatever an earlier read left selected.
    request.Document().SelectRoot();
    return request.Document();
}

std::optional<std::vector<std::int64_t>> ChildIdList(const TXMLUnicode& request,
                                                     std::string_view listName) {
    const TXMLElement* root = request.Root();
    const TXMLElement* list = root == nullptr ? nullptr : root->FindChild(listName);
    // A missing root or list gives no list at all, which callers can tell apart from an empty one.
    if (list == nullptr) return std::nullopt;
    std::vector<std::int64_t> ids;
    for (const TXMLElement* child = list->FirstChild(); child != nullptr;
         child = child->NextSibling()) {
        // Children of other names are skipped: "<roles><id>3</id><x/><id>5</id></roles>" gives {3,
        // 5}.
        if (child->Name() != "id") continue;
        const std::string_view text = child->Text().Text();
        ids.push_back(
            RequiredDecimal(ParseDecimal(text, std::nullopt), std::string(listName) + " id", text));
    }
    return ids;
}

std::int64_t InsertOrUpdate(TConnection& database, std::int64_t id, const char* sequence) {
    TQueryBuilder& builder = database.Builder;
    // A nonzero id adds a WHERE on id to the builder's values and runs an update; zero draws a new
    // id instead.
    if (id != 0) {
        builder.AddWhereInt("id", id);
        database.Update();
        return id;
    }
    id = database.NextVal(sequence);
    // A nonpositive value from the sequence counts as a failure, so 0 never becomes a stored id
    // and no insert runs.
    if (id <= 0) throw std::runtime_error(std::string("No id could be drawn from ") + sequence);
    builder.SetValueInt("id", id);
    database.Insert();
    return id;
}

void ReplaceLinks(TConnection& database, const char* table, const char* keyColumn, std::int64_t key,
                  const char* valueColumn, const std::vector<std::int64_t>& values) {
    const std::string keyText = std::to_string(key);
    // The old links go first so the rows end up exactly as given; an empty values list leaves the
    // key with no links.
    database.Execute(std::string("DELETE FROM ") + table + " WHERE " + keyColumn + "=$1",
                     {keyText});
    const std::string insert = std::string("INSERT INTO ") + table + " (" + keyColumn + ", " +
                               valueColumn + ") VALUES ($1, $2)";
    // One INSERT per value, with key and value bound as text parameters.
    for (std::int64_t value : values) database.Execute(insert, {keyText, std::to_string(value)});
}

std::span<const TCommandBinding> AdminCommandHandlers() {
    return kAdminCommands;
}

}  // namespace lm
