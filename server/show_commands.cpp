// Shows, projects and revisions: listing, creating, finalising, thumbnails and deletion. This
// file holds the show list and binds every handler of the family to its command name.
#include "server/show_commands.h"

#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.h"
#include "foundation/date_time.h"
#include "foundation/xml_unicode.h"
#include "server/catalogue_elements.h"
#include "server/command_table.h"
#include "server/p_client.h"
#include "server/p_server.h"
#include "server/replies.h"
#include "server/revision_commands.h"
#include "server/show_visibility.h"

namespace lm {

namespace {

// The columns a client may sort the show list by.
constexpr std::array<std::string_view, 9> kSortColumns{
    "name", "client", "season", "airdate", "created", "lastrev", "revisions", "description", "id"};

// The columns the search words are looked for in, in this order.
constexpr std::array<const char*, 5> kSearchColumns{"name", "client", "description", "note",
                                                    "season"};

// Only space and tab count as blanks, for both the sort text and the search words; any other
// whitespace stays part of a word.
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Lowers ASCII A to Z only; every other byte, including those of multibyte characters, passes
// through unchanged.
std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

std::vector<TShowRow> ReadShows(TResultSet& rows) {
    std::vector<TShowRow> shows;
    // Consumes the result set to its end, one TShowRow per row.
    for (; !rows.Eof(); rows.Next()) shows.push_back(ReadShowRow(rows));
    return shows;
}

// Appends one element per row of the statement inside a `listName` element, each with the
// columns named (int64 where marked); the whole list is left out when there are no rows or
// reading them fails.
struct TListColumn {
    const char* name;
    // Marks a column that is read as int64 rather than as text.
    bool isId;
};

void AddShowList(TXMLUnicode& document, TConnection& database, std::int64_t showId, const char* sql,
                 const char* listName, const char* itemName,
                 std::initializer_list<TListColumn> columns) {
    try {
        TResultSet& rows = database.Open(sql, {std::to_string(showId)});
        // With no rows it returns before AddElement, so no empty list element appears.
        if (rows.Eof()) return;
        document.AddElement(listName);
        for (; !rows.Eof(); rows.Next()) {
            document.AddElement(itemName);
            for (const TListColumn& column : columns) {
                if (column.isId) {
                    document.AddInt64(column.name, rows.AsInt64(column.name));
                } else if (std::string_view(column.name) == "guid") {
                    document.AddValue(column.name, rows.FieldToGUIDString(column.name));
                } else {
                    document.AddValue(column.name, rows.AsString(column.name));
                }
            }
            // Climbs from the item back to the list element; the SelectParent after the loop
            // climbs from the list back to the show element.
            document.SelectParent();
        }
        document.SelectParent();
    } catch (const std::exception&) {
        // The show is listed without that list.
    }
}

void AddShowElement(TXMLUnicode& document, TConnection& database, const TShowRow& show,
                    const std::vector<std::int64_t>& accessList) {
    OpenShowElement(document, show);
    AddShowList(document, database, show.id,
                "SELECT id, guid, name, description FROM categories WHERE showid=$1 "
                "ORDER BY name",
                "categories", "category",
                {{"id", true}, {"guid", false}, {"name", false}, {"description", false}});
    AddShowList(document, database, show.id,
                "SELECT id, guid, name, aliasid, description FROM styles WHERE showid=$1 "
                "ORDER BY name",
                "styles", "style",
                {{"id", true},
                 {"guid", false},
                 {"name", false},
                 {"aliasid", true},
                 {"description", false}});
    // An open show, whose access list is empty, gets no accessgroups element.
    if (!accessList.empty()) {
        document.AddElement("accessgroups");
        for (std::int64_t role : accessList) document.AddInt64("id", role);
        document.SelectParent();
    }
    // Closes the show element that OpenShowElement opened, so the next show is added beside it.
    document.SelectParent();
}

TReply HandleGetShows(TPServer& server, TPClient& client, TXMLPacket& request) {
    request.Document().SelectRoot();
    // The orderby text reaches the builder only through ShowOrderBy, whose result is always one of
    // the fixed column names, so client text never reaches the ORDER BY clause.
    const std::string order = ShowOrderBy(request.Document().ChildText("orderby").Text());
    const std::vector<std::string> words = SearchWords(request.Subtype());

    auto database = server.GetConnection();
    TQueryBuilder& builder = database->Builder;
    builder.AddTable("shows");
    for (const std::string& word : words) {
        // Each word is registered as a search on each of the five columns, so two words add ten
        // searches.
        for (const char* column : kSearchColumns) builder.AddSearch(column, word);
    }
    builder.SetOrderBy(order);
    // All shows are read before any visibility check, because TShowVisibility opens its own
    // statements on this connection and would disturb rows still being iterated.
    const std::vector<TShowRow> shows = ReadShows(database->Select());

    auto reply = ListReply("shows");
    TShowVisibility visibility(client, *database);
    for (const TShowRow& show : shows) {
        // A show the account may not see is left out, the same as if it did not exist.
        if (!visibility.MaySee(show.id)) continue;
        AddShowElement(reply->Document(), *database, show, visibility.AccessList(show.id));
    }
    return reply;
}

// Maps each command name to its handler; ShowCommandHandlers hands this table out.
const TCommandBinding kShowCommands[] = {
    {"getshows", HandleGetShows},
    {"getprojectrev", HandleGetProjectRev},
    {"getshowrev", HandleGetShowRev},
    {"createprojectrev", HandleCreateProjectRev},
    {"getrevisions", HandleGetRevisions},
    {"getrevision", HandleGetRevision},
    {"getrevinfo", HandleGetRevInfo},
    {"getrevisionfiles", HandleGetRevisionFiles},
    {"finalizerev", HandleFinalizeRev},
    {"assignrevids", HandleAssignRevIds},
    {"deleterevision", HandleDeleteRevision},
    {"getthumbnail", HandleGetThumbnail},
};

}  // namespace

std::string ShowOrderBy(std::string_view requested) {
    std::size_t begin = 0;
    std::size_t end = requested.size();
    while (begin < end && IsBlank(requested[begin])) ++begin;
    while (end > begin && IsBlank(requested[end - 1])) --end;
    // Blanks are trimmed and the text lowered before matching: "  Airdate   DESC " becomes
    // "airdate   desc", the first blank sits at 7, the text after the blank run is "desc", so the
    // result is "airdate DESC".
    const std::string text = Lower(requested.substr(begin, end - begin));

    std::string column = text;
    bool descending = false;
    const std::size_t blank = text.find_first_of(" \t");
    if (blank != std::string::npos) {
        std::size_t next = blank;
        while (next < text.size() && IsBlank(text[next])) ++next;
        // Any text after the first blank other than desc, such as asc or a second column, falls
        // back to name rather than to the column.
        if (text.substr(next) != "desc") return "name";
        column = text.substr(0, blank);
        descending = true;
    }
    for (std::string_view allowed : kSortColumns) {
        if (column == allowed) return column + (descending ? " DESC" : "");
    }
    // An unknown column, and the empty text, also sort by name.
    return "name";
}

// "  red\t\tfox " yields red and fox: leading blanks are skipped, each word runs to the next
// blank, and a trailing blank run adds nothing.
std::vector<std::string> SearchWords(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && IsBlank(text[at])) ++at;
        std::size_t end = at;
        while (end < text.size() && !IsBlank(text[end])) ++end;
        if (end > at) words.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

std::span<const TCommandBinding> ShowCommandHandlers() {
    return kShowCommands;
}

}  // namespace lm
