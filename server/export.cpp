/*
 * Keeps one XML file per show, category and style in a configured export folder, holding the
 * newest revision of that combination. ExportRevision queries that revision, BuildExportDocument
 * turns it into a projectrev document, and SaveAtomically writes it through a temporary file and a
 * rename; DeleteExport removes the file. The show, style and category entry points expand an id
 * into category and style name pairs of its show and apply the export or deletion to each. Export
 * and delete entry points return at once when the folder setting is empty, and they log exceptions
 * instead of passing them on.
 */
#include "server/export.h"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "database/connection.h"
#include "foundation/log_file.h"
#include "foundation/xml_unicode.h"
#include "server/export_hooks.h"
#include "server/p_server.h"
#include "server/p_server_config.h"
#include "server/revision_element.h"

namespace lm {

// Makes a name usable as one part of a file name. Slashes, backslashes, control bytes and DEL
// become underscores, and each ".." becomes "__", so "a/../b" turns into "a____b".
std::string ExportNamePart(std::string_view name) {
    std::string part(name);
    for (char& c : part) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) c = '_';
    }
    // The search resumes at the replaced spot, and since "__" holds no dot the loop ends. "..."
    // becomes "__." because the third dot is left without a partner.
    for (std::size_t at = part.find(".."); at != std::string::npos; at = part.find("..", at)) {
        part.replace(at, 2, "__");
    }
    return part;
}

std::string ExportFileName(const std::string& folder, std::string_view showName,
                           std::string_view categoryName, std::string_view styleName) {
    // The folder is prepended as it is, with no separator added, and the parts are joined by
    // underscores. Show "S", category "C" and style "T" give folder + "S_C_T.xml", and an empty
    // category gives "S__T.xml".
    return folder + ExportNamePart(showName) + "_" + ExportNamePart(categoryName) + "_" +
           ExportNamePart(styleName) + ".xml";
}

void BuildExportDocument(TXMLUnicode& document, std::string_view showName,
                         std::string_view categoryName, std::string_view styleName,
                         const TResultSet* row) {
    document.AddElement("projectrev");
    // With no revision the file still gets an empty projectrev element. Exporting a combination
    // that has no revision therefore replaces any older file with an empty document.
    if (row == nullptr) return;
    const TExportNames names{showName, categoryName, styleName};
    AddRevisionElement(document, ReadRevisionRow(*row), &names);
    // The query casts templatedata to bytea so it arrives as raw bytes. Empty data is skipped
    // rather than parsed.
    const std::string templateData = row->AsBytes("templatedata");
    if (!templateData.empty()) document.AppendParsed(templateData);
}

namespace {

// The export folder, or empty when the export is off.
std::string Folder(TPServer& server) {
    return server.Config().ExportFolder();
}

// Writes beside the target and renames, so that a reader (or a second export of the same
// file) never sees half a document.
bool SaveAtomically(TXMLUnicode& document, const std::string& path) {
    // The process id and a process-wide counter give each temporary file its own name, so
    // concurrent exports of one path never share a temporary file; the last rename decides the
    // content.
    static std::atomic<unsigned> counter{0};
    const std::string temporary = path + "." + std::to_string(::getpid()) + "." +
                                  std::to_string(counter.fetch_add(1)) + ".tmp";
    std::error_code error;
    // When the write fails, the partial temporary file is removed and the target is left
    // untouched.
    if (!document.SaveToFile(temporary)) {
        std::filesystem::remove(temporary, error);
        return false;
    }
    std::filesystem::rename(temporary, path, error);
    if (error) std::filesystem::remove(temporary, error);
    return !error;
}

std::vector<std::string> Names(TConnection& database, const std::string& sql,
                               const std::string& id) {
    std::vector<std::string> names;
    // Copies the first column of every row, so the names outlive the connection they came from.
    for (TResultSet& rows = database.Open(sql, {id}); !rows.Eof(); rows.Next()) {
        names.push_back(rows.AsString(0));
    }
    return names;
}

// The show's name, or nothing when there is no such show.
std::optional<std::string> ShowName(TConnection& database, const std::string& showId) {
    // The id is bound as a parameter cast to bigint, not spliced into the SQL text.
    TResultSet& rows = database.Open("SELECT name FROM shows WHERE id=$1::bigint", {showId});
    if (rows.Eof()) return std::nullopt;
    return rows.AsString(0);
}

enum class TAction { kExport, kDelete };

void Apply(TPServer& server, TAction action, const std::string& show, const std::string& category,
           const std::string& style) {
    if (action == TAction::kExport) {
        ExportRevision(server, show, category, style);
    } else {
        DeleteExport(server, show, category, style);
    }
}

void ForEveryPairOfShow(TPServer& server, std::int64_t showId, TAction action) {
    if (Folder(server).empty()) return;
    try {
        auto database = server.GetConnection();
        const std::string id = std::to_string(showId);
        const auto show = ShowName(*database, id);
        // An id with no show row does nothing.
        if (!show) return;
        const auto styles =
            Names(*database, "SELECT name FROM styles WHERE showid=$1::bigint ORDER BY name", id);
        const auto categories = Names(
            *database, "SELECT name FROM categories WHERE showid=$1::bigint ORDER BY name", id);
        database.reset();  // each export takes a connection of its own
        // Every category is paired with every style. Two categories and three styles give six
        // calls, and a show with no categories or no styles produces none.
        for (const auto& category : categories) {
            for (const auto& style : styles) Apply(server, action, *show, category, style);
        }
    } catch (const std::exception& error) {
        Log(std::string("Export of show ") + std::to_string(showId) + ": " + error.what());
    }
}

// DeleteExport for one style (or category) with every category (or style) of its show.
// `table` is "styles" or "categories", `others` the other one: both our own texts.
void DeleteWithEveryOther(TPServer& server, std::int64_t id, const std::string& table,
                          const std::string& others, bool isStyle) {
    if (Folder(server).empty()) return;
    try {
        auto database = server.GetConnection();
        TResultSet& row = database->Open(
            "SELECT name, showid FROM " + table + " WHERE id=$1::bigint", {std::to_string(id)});
        if (row.Eof()) return;
        const std::string name = row.AsString(0);
        // The show id goes back to text because query parameters are passed as strings.
        const std::string showId = std::to_string(row.AsInt64(1));
        const auto show = ShowName(*database, showId);
        if (!show) return;
        const auto otherNames =
            Names(*database,
                  "SELECT name FROM " + others + " WHERE showid=$1::bigint ORDER BY name", showId);
        // isStyle decides where the looked-up name goes. A style's name becomes the style part
        // beside each category, and a category's name becomes the category part beside each style.
        for (const auto& other : otherNames) {
            if (isStyle) {
                DeleteExport(server, *show, other, name);
            } else {
                DeleteExport(server, *show, name, other);
            }
        }
    } catch (const std::exception& error) {
        Log("Export deletion for " + table + " " + std::to_string(id) + ": " + error.what());
    }
}

}  // namespace

void ExportRevision(TPServer& server, const std::string& showName, const std::string& categoryName,
                    const std::string& styleName) {
    const std::string folder = Folder(server);
    if (folder.empty()) return;
    Log("Exporting Revision for " + showName + " \\ " + categoryName + " \\ " + styleName);
    try {
        auto database = server.GetConnection();
        // The connection's builder is cleared first, so nothing built on it earlier is carried
        // into this query.
        TQueryBuilder& q = database->Builder;
        q.Clear();
        for (const char* field :
             {"projectrevs.id", "projectrevs.revision", "projectrevs.author",
              "projectrevs.filename", "projectrevs.description", "projectrevs.note",
              "projectrevs.airdate", "projectrevs.created", "projectrevs.totalsize",
              "projectrevs.totalfiles", "projectrevs.guid", "projectrevs.styleid",
              "cast(projectrevs.templatedata as bytea) as templatedata"}) {
            q.AddField(field);
        }
        // projects.guid is aliased pguid to keep it apart from projectrevs.guid, which has the
        // same column name.
        q.AddField("projects.guid", "pguid");
        q.AddField("projects.name");
        q.AddField("projects.showid");
        q.AddTable("shows");
        q.AddTable("projectrevs");
        q.AddTable("projects");
        q.AddWhere("projects.id", "projectrevs.projectid", kRaw);
        q.AddWhere("projects.showid", "shows.id", kRaw);
        q.AddWhere("shows.name", showName);
        // An empty category name matches revisions with categoryid 0 instead of joining
        // categories. The style works the same way, so empty names select the no-category and
        // no-style cases.
        if (!categoryName.empty()) {
            q.AddTable("categories");
            q.AddWhere("categories.id", "projectrevs.categoryid", kRaw);
            q.AddWhere("categories.name", categoryName);
        } else {
            q.AddWhereInt("projectrevs.categoryid", 0);
        }
        if (!styleName.empty()) {
            q.AddTable("styles");
            q.AddWhere("styles.id", "projectrevs.styleid", kRaw);
            q.AddWhere("styles.name", styleName);
        } else {
            q.AddWhereInt("projectrevs.styleid", 0);
        }
        // LIMIT 1 rides inside the order text, so only the revision with the highest id is
        // returned.
        q.SetOrderBy("projectrevs.id DESC LIMIT 1");
        TResultSet& row = database->Select();

        TXMLUnicode document;
        BuildExportDocument(document, showName, categoryName, styleName,
                            row.Eof() ? nullptr : &row);
        const std::string path = ExportFileName(folder, showName, categoryName, styleName);
        // A failed save is only logged, and any file already at the path stays as it was.
        if (!SaveAtomically(document, path)) Log("Export not written: " + path);
    } catch (const std::exception& error) {
        Log(std::string("Export of revision failed: ") + error.what());
    }
}

void ExportShow(TPServer& server, std::int64_t showId) {
    ForEveryPairOfShow(server, showId, TAction::kExport);
}

void DeleteShowExports(TPServer& server, std::int64_t showId) {
    ForEveryPairOfShow(server, showId, TAction::kDelete);
}

void DeleteStyleExports(TPServer& server, std::int64_t styleId) {
    DeleteWithEveryOther(server, styleId, "styles", "categories", true);
}

void DeleteCategoryExports(TPServer& server, std::int64_t categoryId) {
    DeleteWithEveryOther(server, categoryId, "categories", "styles", false);
}

void DeleteExport(TPServer& server, const std::string& showName, const std::string& categoryName,
                  const std::string& styleName) {
    const std::string folder = Folder(server);
    if (folder.empty()) return;
    std::error_code error;
    // The error_code overload keeps a missing file or a failed removal from throwing, and the
    // outcome is not checked.
    std::filesystem::remove(ExportFileName(folder, showName, categoryName, styleName), error);
}

TRevisionNames RevisionNames(TPServer& server, std::int64_t revisionId) {
    TRevisionNames names;
    try {
        auto database = server.GetConnection();
        // The left joins keep the row when the revision's style or category id matches no row, for
        // example an id of 0.
        TResultSet& row = database->Open(
            "SELECT shows.name, categories.name AS category, styles.name AS style "
            "FROM shows, projectrevs "
            "LEFT JOIN styles ON projectrevs.styleid=styles.id "
            "LEFT JOIN categories ON projectrevs.categoryid=categories.id, projects "
            "WHERE projectrevs.projectid=projects.id AND projects.showid=shows.id "
            "AND projectrevs.id=$1::bigint",
            {std::to_string(revisionId)});
        // An id with no matching revision returns the names without setting found.
        if (row.Eof()) return names;
        names.show = row.AsString("name");
        names.category = row.AsString("category");
        names.style = row.AsString("style");
        names.found = true;
    } catch (const std::exception&) {
        names.found = false;  // no connection or no answer: nothing to name
    }
    return names;
}

}  // namespace lm
