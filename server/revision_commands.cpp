// The revision commands that write: creating a revision (with its project and, when asked, its
// show), finalising it, filing it under another category or style, and deleting it. The three
// commands without a reply answer nothing also when they do nothing.
#include "server/revision_commands.h"

#include <stdexcept>
#include <string>

#include "database/connection.h"
#include "foundation/date_time.h"
#include "foundation/log_file.h"
#include "foundation/xml_unicode.h"
#include "server/export_hooks.h"
#include "server/p_client.h"
#include "server/p_server.h"
#include "server/replies.h"
#include "server/request_args.h"
#include "server/show_visibility.h"
#include "server/sync_engine.h"

namespace lm {

namespace {

TXMLUnicode& RootOf(TXMLPacket& request) {
    // Handlers read their arguments relative to the root, so the cursor is placed there first,
    // wherever the packet left it.
    request.Document().SelectRoot();
    return request.Document();
}

// An id attribute of a command: missing or empty reads as 0; anything but a decimal number
// raises std::invalid_argument.
std::int64_t IdAttribute(const TXMLUnicode& args, const char* name) {
    // The raw attribute text is passed only to word the exception message.
    return RequiredDecimal(DecimalAttribute(args, name), name, args.Attribute(name).Value());
}

// The show of a revision, or 0 when there is no such revision.
std::int64_t ShowOfRevision(TConnection& database, std::int64_t revisionId) {
    TResultSet& row = database.Open(
        "SELECT projects.showid FROM projects, projectrevs "
        "WHERE projects.id=projectrevs.projectid AND projectrevs.id=$1",
        {std::to_string(revisionId)});
    return row.Eof() ? 0 : row.AsInt64(0);
}

std::int64_t ShowByGUID(TConnection& database, const TGUID& guid) {
    TResultSet& row =
        database.Open("SELECT shows.id FROM shows WHERE shows.guid=$1", {guid.ToString()});
    return row.Eof() ? 0 : row.AsInt64(0);
}

// Creates the show described by the request's `show` element (the cursor is on it) and returns
// its id; 0 when no id could be drawn. A show element without a valid GUID creates nothing.
std::int64_t CreateShow(TConnection& database, TXMLUnicode& show) {
    const auto guid = ParseGUID(show.ChildText("guid").Text());
    if (!guid) return 0;
    // The id is drawn from the sequence before the insert, so it can be returned without reading
    // the row back.
    const std::int64_t id = database.NextVal("shows_id_seq");
    if (id <= 0) return 0;
    TQueryBuilder& builder = database.Builder;
    builder.SetTable("shows");
    builder.SetValueInt("id", id, kRaw);
    builder.SetValue("guid", guid->ToString());
    builder.SetValue("name", show.ChildText("name").AsString());
    builder.SetValue("client", show.ChildText("client").AsString());
    builder.SetValue("description", show.ChildText("description").AsString());
    builder.SetValue("note", show.ChildText("note").AsString());
    builder.SetValueDate("airdate", show.ChildText("airdate").AsDateTime());
    builder.SetValueBool("enforceairdate", show.ChildText("enforceairdate").AsBoolean());
    builder.SetValue("season", show.ChildText("season").AsString());
    // createdby is set only when it parses as a GUID; otherwise the column is left out of the
    // insert.
    if (const auto creator = ParseGUID(show.ChildText("createdby").Text())) {
        builder.SetValue("createdby", creator->ToString());
    }
    database.Insert();
    return id;
}

// The project of the show with that GUID, created when missing, and the number of the revision
// to create in it: 1 for a new project, else its raised revisionhigh.
struct TProjectRevision {
    std::int64_t projectId = 0;
    std::int32_t number = 0;
};

TProjectRevision NextProjectRevision(TConnection& database, std::int64_t showId,
                                     const TGUID& projectGuid, const std::string& projectName) {
    TProjectRevision result;
    // The project is matched on both show and GUID, so the same project GUID under another show
    // gets a project of its own.
    TResultSet& found = database.Open(
        "SELECT projects.id FROM projects WHERE projects.showid=$1 AND projects.guid=$2",
        {std::to_string(showId), projectGuid.ToString()});
    if (found.Eof()) {
        result.projectId = database.NextVal("projects_id_seq");
        if (result.projectId <= 0) throw std::runtime_error("No project id could be drawn");
        TQueryBuilder& builder = database.Builder;
        builder.SetTable("projects");
        builder.SetValueInt("id", result.projectId, kRaw);
        builder.SetValue("name", projectName);
        builder.SetValue("guid", projectGuid.ToString());
        builder.SetValueInt("showid", showId, kRaw);
        builder.SetValueBool("singlescene", false, kRaw);
        // A new project starts at revisionhigh 1, matching the number 1 its first revision takes.
        builder.SetValueInt("revisionhigh", 1, kRaw);
        database.Insert();
        Log("Creating new project entry: " + projectName + ", " + projectGuid.ToString());
        result.number = 1;
        return result;
    }
    result.projectId = found.AsInt64(0);
    // The raised number is the one this transaction sees: a concurrent creation in the same
    // project waits for the row lock and then reads its own raise.
    TResultSet& raised = database.Open(
        "UPDATE projects SET revisionhigh=revisionhigh+1 WHERE projects.id=$1 "
        "RETURNING revisionhigh",
        {std::to_string(result.projectId)});
    // Example: a project at revisionhigh 4 is raised to 5, and the new revision is numbered 5.
    result.number = raised.AsInteger(0);
    return result;
}

}  // namespace

TReply HandleCreateProjectRev(TPServer& server, TPClient& client, TXMLPacket& request) {
    TXMLUnicode& args = RootOf(request);
    // showguid is optional here: a missing or malformed value only means that no existing show is
    // looked up.
    const auto showGuid = GUIDAttribute(args, "showguid");
    // projectguid is kept as text and parsed only once a show is known, so a bad value raises only
    // when a revision would be created.
    const std::string projectGuidText = args.Attribute("projectguid").AsString();
    const std::int64_t categoryId = IdAttribute(args, "categoryid");
    const std::int64_t styleId = IdAttribute(args, "styleid");
    const std::string projectName = args.ChildText("projectname").AsString();

    auto database = server.GetConnection();
    database->StartTransaction();

    std::int64_t showId = 0;
    // A show element in the request takes precedence over showguid: the show is created from it
    // and the cursor returns to the root. Only the GUID path applies the access rule, and it turns
    // a show the client may not see into 0.
    if (args.SelectChild("show")) {
        showId = CreateShow(*database, args);
        args.SelectParent();
    } else if (showGuid) {
        showId = ShowByGUID(*database, *showGuid);
        TShowVisibility visibility(client, *database);
        if (showId != 0 && !visibility.MaySee(showId)) showId = 0;
    }

    std::int64_t revisionId = 0;
    TGUID revisionGuid;
    // With no show (none created, none found, or not visible), nothing is written and the reply
    // carries id 0 with a default-constructed revision GUID.
    if (showId != 0) {
        const auto projectGuid = ParseGUID(projectGuidText);
        if (!projectGuid) throw std::invalid_argument("Invalid projectguid: " + projectGuidText);
        const TProjectRevision project =
            NextProjectRevision(*database, showId, *projectGuid, projectName);

        // The revision's fields are read from a revision child when there is one, otherwise from
        // the root itself. The cursor is back on the root before the attachment is read.
        const bool nested = args.SelectChild("revision");
        const std::string filename = args.ChildText("filename").AsString();
        revisionId = database->NextVal("projectrevs_id_seq");
        if (revisionId <= 0) throw std::runtime_error("No revision id could be drawn");
        // The revision GUID is generated here, not taken from the request.
        revisionGuid = TGUID::New();
        TQueryBuilder& builder = database->Builder;
        builder.SetTable("projectrevs");
        builder.SetValueInt("id", revisionId, kRaw);
        builder.SetValueInt("projectid", project.projectId);
        builder.SetValueInt("revision", project.number, kRaw);
        builder.SetValue("author", args.ChildText("author").AsString());
        builder.SetValue("filename", filename);
        builder.SetValue("description", args.ChildText("description").AsString());
        builder.SetValue("note", args.ChildText("note").AsString());
        builder.SetValueInt("totalsize", args.ChildText("totalsize").AsInt64());
        builder.SetValueInt("totalfiles", args.ChildText("totalfiles").AsInteger());
        builder.SetValueInt("styleid", styleId);
        builder.SetValueInt("categoryid", categoryId);
        builder.SetValueDate("airdate", args.ChildText("airdate").AsDateTime());
        builder.SetValue("guid", revisionGuid.ToString());
        if (nested) args.SelectParent();
        const TMemoryStream* templateData = request.Attachment(0);
        // The first attachment, when present and non-empty, is stored as the revision's template
        // data, which getshowrev later sends back as its attachment.
        if (templateData != nullptr && templateData->Size() > 0) {
            builder.SetValueBinary("templatedata", std::string(templateData->View()));
        }
        database->Insert();
        Log("Creating new project revision: " + filename +
            ", Revision: " + std::to_string(project.number));
    }

    // No synchronisation and no change notification yet: the revision is not complete.
    auto reply = ListReply("projectrev");
    reply->Document().AddInt64("projectrevid", revisionId);
    reply->Document().AddGUID("revguid", revisionGuid);
    database->Commit();
    return reply;
}

TReply HandleFinalizeRev(TPServer& server, TPClient& client, TXMLPacket& request) {
    TXMLUnicode& args = RootOf(request);
    // Unlike the other commands, finalizerev takes its show GUID and revision id from child
    // elements. revid has no empty default, so a missing or blank one raises as well.
    const std::string guidText = args.ChildText("showguid").AsString();
    const auto showGuid = ParseGUID(guidText);
    if (!showGuid) throw std::invalid_argument("Invalid showguid: " + guidText);
    const std::int64_t revisionId = RequiredDecimal(DecimalChild(args, "revid", std::nullopt),
                                                    "revid", args.ChildText("revid").Text());

    auto database = server.GetConnection();
    {
        // The access object lives only in this block. Both the revision's show and the named show
        // must be visible; otherwise nothing changes and nothing is answered.
        TShowVisibility visibility(client, *database);
        if (!visibility.MaySee(ShowOfRevision(*database, revisionId)) ||
            !visibility.MaySee(ShowByGUID(*database, *showGuid))) {
            return nullptr;
        }
    }
    database->StartTransaction();
    // Marking the revision completed is what lets getshowrev, getrevisions and getrevision return
    // it. The show's lastrev is stamped in the same transaction.
    database->Execute("UPDATE projectrevs SET completed=true WHERE id=$1",
                      {std::to_string(revisionId)});
    database->Execute("UPDATE shows SET lastrev=now() WHERE guid=$1", {showGuid->ToString()});
    database->Commit();

    // Synchronisation is queued only after the commit has stored the completed flag.
    server.SyncEngine().QueueShowByGUID(*database, *showGuid);

    const TRevisionNames names = RevisionNames(server, revisionId);
    // A revision whose names cannot be resolved ends here, after the database change, with no log,
    // no notification and no export.
    if (!names.found) return nullptr;
    Log("Finalized revision for " + names.show + " \\ " + names.category + " \\ " + names.style);
    server.NotifyChange("revision", names.show + "\\" + names.category + "\\" + names.style);
    ExportRevision(server, names.show, names.category, names.style);
    return nullptr;
}

TReply HandleAssignRevIds(TPServer& server, TPClient& client, TXMLPacket& request) {
    TXMLUnicode& args = RootOf(request);
    // Missing categoryid or styleid attributes read as 0, which files the revision under no
    // category or style; getshowrev selects those with categoryid=0 and styleid=0.
    const std::int64_t revisionId = IdAttribute(args, "revisionid");
    const std::int64_t categoryId = IdAttribute(args, "categoryid");
    const std::int64_t styleId = IdAttribute(args, "styleid");

    auto database = server.GetConnection();
    const std::int64_t showId = ShowOfRevision(*database, revisionId);
    TShowVisibility visibility(client, *database);
    // An unknown revision gives show 0 and is ignored, just like one on a show the client may not
    // see.
    if (showId == 0 || !visibility.MaySee(showId)) return nullptr;

    database->StartTransaction();
    database->Execute(
        "UPDATE projectrevs SET categoryid=$1, styleid=$2 WHERE id=$3",
        {std::to_string(categoryId), std::to_string(styleId), std::to_string(revisionId)});
    database->Commit();
    // The show is queued for synchronisation only after the commit.
    server.SyncEngine().QueueShow(*database, showId);
    return nullptr;
}

TReply HandleDeleteRevision(TPServer& server, TPClient& client, TXMLPacket& request) {
    TXMLUnicode& args = RootOf(request);
    // The id has no empty default, so a missing or blank id raises std::invalid_argument instead
    // of addressing revision 0.
    const std::int64_t revisionId = RequiredDecimal(DecimalAttribute(args, "id", std::nullopt),
                                                    "id", args.Attribute("id").Value());

    auto database = server.GetConnection();
    const std::int64_t showId = ShowOfRevision(*database, revisionId);
    TShowVisibility visibility(client, *database);
    if (showId == 0 || !visibility.MaySee(showId)) return nullptr;

    // The revision's files go with it; the schema lowers the reference counts of their contents.
    database->StartTransaction();
    // Runs inside the transaction before the row is deleted, so the record and the deletion commit
    // together.
    RecordRevisionDeletion(*database, revisionId);
    database->Execute("DELETE FROM projectrevs WHERE id=$1", {std::to_string(revisionId)});
    database->Commit();
    server.SyncEngine().QueueShow(*database, showId);
    // Triggered after the commit, so the purge pass sees the lowered reference counts of this
    // revision's contents.
    server.TriggerPurge();
    return nullptr;
}

}  // namespace lm
