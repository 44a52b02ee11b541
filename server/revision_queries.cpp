// The read-only revision commands: newest revisions of a project or a show, revision lists,
// one revision, its show/category/style, its files and a thumbnail of its project file.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.h"
#include "filestore/file_store.h"
#include "foundation/streams.h"
#include "foundation/xml_unicode.h"
#include "server/catalogue_elements.h"
#include "server/p_client.h"
#include "server/p_server.h"
#include "server/project_file_reader.h"
#include "server/replies.h"
#include "server/request_args.h"
#include "server/revision_commands.h"
#include "server/revision_element.h"
#include "server/show_visibility.h"

namespace lm {

namespace {

// Every revision query starts from this select list, so each one must join projects for the pguid,
// name and showid columns.
const std::string kRevisionSelect = std::string("SELECT ") + kRevisionColumns;

// The rows of the statement as revisions.
std::vector<TRevisionRow> ReadRevisions(TResultSet& rows) {
    // The whole result is read before any access check, because TShowVisibility then uses the same
    // connection.
    std::vector<TRevisionRow> revisions;
    for (; !rows.Eof(); rows.Next()) revisions.push_back(ReadRevisionRow(rows));
    return revisions;
}

// A list reply with one revision element per revision the account may see.
TReply RevisionListReply(const char* type, const std::vector<TRevisionRow>& revisions,
                         TShowVisibility& visibility) {
    auto reply = ListReply(type);
    for (const TRevisionRow& revision : revisions) {
        // Revisions of shows the account may not see are dropped silently; the reply keeps only
        // the others, possibly none.
        if (visibility.MaySee(revision.showId)) AddRevisionElement(reply->Document(), revision);
    }
    return reply;
}

TXMLUnicode& RootOf(TXMLPacket& request) {
    request.Document().SelectRoot();
    return request.Document();
}

}  // namespace

TReply HandleGetProjectRev(TPServer& server, TPClient& client, TXMLPacket& request) {
    TXMLUnicode& args = RootOf(request);
    const auto showGuid = GUIDAttribute(args, "showguid");
    const auto projectGuid = GUIDAttribute(args, "projectguid");
    // A missing or malformed GUID answers an empty projectrev list instead of an error.
    if (!showGuid || !projectGuid) return ListReply("projectrev");

    auto database = server.GetConnection();
    // Only the newest revision of the project, by id, is returned, whether completed or not.
    const auto revisions = ReadRevisions(database->Open(
        kRevisionSelect +
            " FROM shows, projectrevs, projects WHERE projects.id=projectrevs.projectid "
            "AND projects.showid=shows.id AND shows.guid=$1 AND projects.guid=$2 "
            "ORDER BY projectrevs.id DESC LIMIT 1",
        {showGuid->ToString(), projectGuid->ToString()}));
    TShowVisibility visibility(client, *database);
    return RevisionListReply("projectrev", revisions, visibility);
}

TReply HandleGetShowRev(TPServer& server, TPClient& client, TXMLPacket& request) {
    TXMLUnicode& args = RootOf(request);
    const std::string show = args.Attribute("show").AsString();
    const std::string category = args.Attribute("category").AsString();
    const std::string style = args.Attribute("style").AsString();

    // Parameters are numbered by their position in params, so category and style take $2 or $3
    // depending on which are given. Example: no category and style HD gives categoryid=0 and
    // styles.name=$2.
    std::vector<std::string> params{show};
    std::string tables = " FROM shows, projectrevs, projects";
    // Only completed revisions qualify. For shows that enforce their airdate, only revisions whose
    // airdate is today or earlier qualify.
    std::string where =
        " WHERE projectrevs.completed=true AND projects.id=projectrevs.projectid "
        "AND projects.showid=shows.id AND shows.name=$1 "
        "AND (shows.enforceairdate=false OR projectrevs.airdate <= current_date)";
    // An empty category name selects revisions filed under no category (id 0), not revisions of
    // any category; the same holds for style.
    if (!category.empty()) {
        params.push_back(category);
        tables += ", categories";
        where += " AND categories.id=projectrevs.categoryid AND categories.name=$" +
                 std::to_string(params.size());
    } else {
        where += " AND projectrevs.categoryid=0";
    }
    if (!style.empty()) {
        params.push_back(style);
        tables += ", styles";
        where +=
            " AND styles.id=projectrevs.styleid AND styles.name=$" + std::to_string(params.size());
    } else {
        where += " AND projectrevs.styleid=0";
    }

    auto database = server.GetConnection();
    // templatedata is selected as bytea in the same row, so it is read before the access check
    // uses the connection.
    TResultSet& rows = database->Open(kRevisionSelect +
                                          ", cast(projectrevs.templatedata as bytea) AS "
                                          "templatedata" +
                                          tables + where + " ORDER BY projectrevs.id DESC LIMIT 1",
                                      params);
    auto reply = ListReply("projectrev");
    if (rows.Eof()) return reply;
    const TRevisionRow revision = ReadRevisionRow(rows);
    const std::string templateData = rows.AsBytes("templatedata");

    TShowVisibility visibility(client, *database);
    // A hidden show yields the same empty list as no match.
    if (!visibility.MaySee(revision.showId)) return reply;
    AddRevisionElement(reply->Document(), revision);
    // The template data travels as the reply's attachment only when it is non-empty.
    if (!templateData.empty()) {
        reply->AddAttachment(std::make_unique<TMemoryStream>(templateData));
    }
    return reply;
}

TReply HandleGetRevisions(TPServer& server, TPClient& client, TXMLPacket& request) {
    TXMLUnicode& args = RootOf(request);
    auto empty = [] { return ListReply("projectrevs"); };

    std::vector<std::string> params;
    std::string sql = kRevisionSelect +
                      " FROM shows, projectrevs, projects WHERE projectrevs.completed=true "
                      "AND projects.id=projectrevs.projectid AND projects.showid=shows.id";
    // Appends a value and returns its placeholder, so the placeholders follow the order of params.
    const auto next = [&params](std::string value) {
        params.push_back(std::move(value));
        return "$" + std::to_string(params.size());
    };
    // A showguid that is present but malformed gives an empty list. Without one, showid is used,
    // and a missing showid reads as 0.
    if (!args.Attribute("showguid").Value().empty()) {
        const auto showGuid = GUIDAttribute(args, "showguid");
        if (!showGuid) return empty();
        sql += " AND shows.guid=" + next(showGuid->ToString());
    } else {
        const auto showId = DecimalAttribute(args, "showid");
        if (!showId) return empty();
        sql += " AND shows.id=" + next(std::to_string(*showId));
    }
    for (const char* name : {"categoryid", "styleid"}) {
        // A filter applies only when its attribute exists; an empty categoryid or styleid reads as
        // 0 and filters for no category or style.
        if (!args.HasAttribute(name)) continue;
        const auto id = DecimalAttribute(args, name);
        if (!id) return empty();
        sql += std::string(" AND projectrevs.") + name + "=" + next(std::to_string(*id));
    }
    sql += " ORDER BY projectrevs.id DESC";
    if (args.HasAttribute("maxr")) {
        // A limit that is not a number lists nothing.
        const auto limit = DecimalAttribute(args, "maxr", std::nullopt);
        if (!limit || *limit <= 0) return empty();
        sql += " LIMIT " + next(std::to_string(*limit));
    }

    auto database = server.GetConnection();
    const auto revisions = ReadRevisions(database->Open(sql, params));
    TShowVisibility visibility(client, *database);
    return RevisionListReply("projectrevs", revisions, visibility);
}

TReply HandleGetRevision(TPServer& server, TPClient& client, TXMLPacket& request) {
    const auto guid = GUIDAttribute(RootOf(request), "guid");
    if (!guid) return ListReply("projectrev");

    auto database = server.GetConnection();
    // A revision is found by GUID only once it is completed; an incomplete one answers an empty
    // list.
    const auto revisions = ReadRevisions(database->Open(
        kRevisionSelect + " FROM projectrevs, projects WHERE projectrevs.guid=$1 "
                          "AND projects.id=projectrevs.projectid AND projectrevs.completed=true",
        {guid->ToString()}));
    TShowVisibility visibility(client, *database);
    return RevisionListReply("projectrev", revisions, visibility);
}

TReply HandleGetRevInfo(TPServer& server, TPClient& client, TXMLPacket& request) {
    auto reply = ListReply("revinfo");
    const auto guid = GUIDAttribute(RootOf(request), "guid");
    if (!guid) return reply;

    auto database = server.GetConnection();
    // The LEFT JOINs bind to projectrevs before projects is listed, so a revision without a
    // matching style or category still returns a row, with those columns null.
    TResultSet& row = database->Open(
        "SELECT shows.id, shows.name, shows.client, shows.description, shows.note, "
        "shows.airdate, shows.enforceairdate, shows.created, shows.season, shows.guid, "
        "shows.revisions, shows.lastrev, "
        "categories.id AS cid, categories.guid AS cguid, categories.name AS cname, "
        "categories.showid AS cshowid, categories.aliasid AS caliasid, "
        "categories.description AS cdescription, "
        "styles.id AS sid, styles.guid AS sguid, styles.name AS sname, "
        "styles.aliasid AS saliasid, styles.showid AS sshowid, "
        "styles.description AS sdescription "
        "FROM shows, projectrevs "
        "LEFT JOIN styles ON projectrevs.styleid=styles.id "
        "LEFT JOIN categories ON projectrevs.categoryid=categories.id, projects "
        "WHERE projectrevs.projectid=projects.id AND projects.showid=shows.id "
        "AND projectrevs.guid=$1",
        {guid->ToString()});
    if (row.Eof()) return reply;

    // The show id is taken now, while the row is current, for the access check at the end.
    const std::int64_t showId = row.AsInt64("id");
    TXMLUnicode& elements = reply->Document();
    // Each section is written only when its name column is non-empty.
    if (!row.AsString("name").empty()) {
        OpenShowElement(elements, ReadShowRow(row));
        elements.SelectParent();
    }
    if (!row.AsString("cname").empty()) {
        elements.AddElement("category");
        elements.AddValue("id", row.AsString("cid"));
        elements.AddValue("guid", row.FieldToGUIDString("cguid"));
        elements.AddValue("name", row.AsString("cname"));
        elements.AddInt64("showid", row.AsInt64("cshowid"));
        elements.AddInt64("aliasid", row.AsInt64("caliasid"));
        elements.AddValue("desc", row.AsString("cdescription"));
        elements.SelectParent();
    }
    if (!row.AsString("sname").empty()) {
        AddStyleElement(elements, ReadStyleRow(row, "s"));
    }

    // The row has been read whole: the access rule may now use the connection.
    TShowVisibility visibility(client, *database);
    // A hidden show answers a fresh empty revinfo, and the elements already built are discarded.
    if (!visibility.MaySee(showId)) return ListReply("revinfo");
    return reply;
}

TReply HandleGetRevisionFiles(TPServer& server, TPClient& client, TXMLPacket& request) {
    auto reply = ListReply("revisionfiles");
    // A missing revisionid reads as 0, and the owner lookup then finds nothing.
    const auto revisionId = DecimalAttribute(RootOf(request), "revisionid");
    if (!revisionId) return reply;

    auto database = server.GetConnection();
    TResultSet& owner = database->Open(
        "SELECT projects.showid FROM projects, projectrevs "
        "WHERE projects.id=projectrevs.projectid AND projectrevs.id=$1",
        {std::to_string(*revisionId)});
    if (owner.Eof()) return reply;
    const std::int64_t showId = owner.AsInt64(0);
    TShowVisibility visibility(client, *database);
    if (!visibility.MaySee(showId)) return reply;

    // A client that asks for a page (`limit`, and `afterid`, the last file record id it has)
    // gets at most a page's files and `more` while files remain; without `limit` the whole
    // list comes in one reply.
    constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::min();
    // kNoLimit, as the empty default, marks an absent or blank limit. A limit that does not read
    // gives nothing, which empties the reply when batching is enabled.
    const auto limit = DecimalAttribute(RootOf(request), "limit", kNoLimit);
    // afterid defaults to 0, so a first page needs no afterid; one that does not read empties the
    // reply.
    const auto afterId = DecimalAttribute(RootOf(request), "afterid");
    // Paging needs both a limit and enabled batch limits. With batching disabled, a limit is
    // ignored and the whole list is sent.
    const bool paged = limit != kNoLimit && server.BatchLimits().enabled;
    if (paged && (!limit || *limit <= 0 || !afterId)) return reply;
    // The page is capped at the server's listPage. Example: limit 500 with listPage 200 gives
    // pages of 200.
    const std::int64_t pageSize = paged ? std::min(*limit, server.BatchLimits().listPage) : 0;
    static const std::string kFilesSelect =
        "SELECT projectrevfiles.id, filetype, filename, filepath, projectrevfiles.filesize, "
        "creationdate, modifieddate, hashid, fileattr, hash, smallhash "
        "FROM projectrevfiles, filehashes WHERE filehashes.id=hashid AND projectrevid=$1 ";
    // A page fetches one row beyond pageSize. Reaching that row adds more and stops, so the client
    // knows to ask again with the last id it received.
    TResultSet& rows =
        paged ? database->Open(
                    kFilesSelect + "AND projectrevfiles.id>$2 ORDER BY projectrevfiles.id LIMIT $3",
                    {std::to_string(*revisionId), std::to_string(*afterId),
                     std::to_string(pageSize + 1)})
              : database->Open(kFilesSelect + "ORDER BY projectrevfiles.id",
                               {std::to_string(*revisionId)});
    TXMLUnicode& document = reply->Document();
    for (std::int64_t count = 0; !rows.Eof(); rows.Next(), ++count) {
        if (paged && count == pageSize) {
            document.AddInteger("more", 1);
            break;
        }
        document.AddElement("file");
        document.AddInt64("id", rows.AsInt64("id"));
        document.AddInt64("hashid", rows.AsInt64("hashid"));
        document.AddInteger("type", rows.AsInteger("filetype"));
        document.AddValue("name", rows.AsString("filename"));
        document.AddValue("path", rows.AsString("filepath"));
        document.AddInt64("size", rows.AsInt64("filesize"));
        document.AddInt64("creationdate", rows.AsInt64("creationdate"));
        document.AddInt64("modifieddate", rows.AsInt64("modifieddate"));
        document.AddInteger("fileattr", rows.AsInteger("fileattr"));
        document.AddValue("hash", rows.AsString("hash"));
        document.AddValue("smallhash", rows.AsString("smallhash"));
        document.SelectParent();
    }
    return reply;
}

TReply HandleGetThumbnail(TPServer& server, TPClient& client, TXMLPacket& request) {
    TXMLUnicode& args = RootOf(request);
    auto reply = ListReply("thumbnail");
    const auto guid = GUIDAttribute(args, "guid");
    const auto revision = DecimalAttribute(args, "revision");
    const auto index = DecimalAttribute(args, "index");
    // The revision must fit a 32-bit integer, and index must lie between 0 and INT32_MAX - 2, so
    // the later cast to std::int32_t keeps its value.
    if (!guid || !revision || *revision < INT32_MIN || *revision > INT32_MAX || !index ||
        *index < 0 || *index > INT32_MAX - 2) {
        return reply;
    }

    auto database = server.GetConnection();
    // The revision is found by its GUID and number. The thumbnail comes from the content of its
    // project file, reached through projectfileid.
    TResultSet& row = database->Open(
        "SELECT filehashes.hash, filehashes.filesize, projects.showid "
        "FROM projectrevs, projects, filehashes, projectrevfiles "
        "WHERE projects.id=projectrevs.projectid AND projectrevs.projectfileid=projectrevfiles.id "
        "AND projectrevfiles.hashid=filehashes.id AND projectrevs.guid=$1 "
        "AND projectrevs.revision=$2",
        {guid->ToString(), std::to_string(*revision)});
    if (row.Eof()) return reply;
    const std::string hash = row.AsString("hash");
    const std::int64_t size = row.AsInt64("filesize");
    const std::int64_t showId = row.AsInt64("showid");
    TShowVisibility visibility(client, *database);
    // An empty hash or a hidden show answers an empty thumbnail reply.
    if (hash.empty() || !visibility.MaySee(showId)) return reply;

    // The stored file is opened by hash and size. A missing file, a file the reader cannot load,
    // or a scene without a thumbnail each leave the reply without an image.
    auto stored = server.Store().OpenStoredFile(hash, size);
    if (!stored) return reply;
    TProjectFileReader projectFile;
    if (!projectFile.Load(*stored)) return reply;
    if (auto bitmap = projectFile.SceneThumbnail(static_cast<std::int32_t>(*index))) {
        reply->AddImage(*bitmap);
    }
    return reply;
}

}  // namespace lm
