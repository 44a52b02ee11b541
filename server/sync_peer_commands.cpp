// The commands a pushing peer server sends (the receiving side of a sync run): what this server
// holds of a show, and creating or updating a show, its categories and styles, projects and
// revisions by GUID, finalising, deleting and moving revisions by GUID.
//
// A peer is untrusted: every GUID is parsed before it reaches a statement, every value is
// bound, and every look-up of a project, revision, category or style stays inside the show the
// request names, so that a peer can neither read nor change records of another show through a
// GUID it borrowed.
//
// A change that arrives here is passed on to this server's own peers (a chain A -> B -> C), but
// never back to the server it came from (the connection's peer server GUID, sent at login).
#include <exception>
#include <stdexcept>
#include <string>

#include "database/connection.h"
#include "foundation/log_file.h"
#include "foundation/xml_unicode.h"
#include "server/admin_commands.h"
#include "server/command_table.h"
#include "server/export_hooks.h"
#include "server/p_client.h"
#include "server/p_server.h"
#include "server/replies.h"
#include "server/request_args.h"
#include "server/sql_arrays.h"
#include "server/sync_commands.h"
#include "server/sync_engine.h"

namespace lm {

namespace {

// Turns a failed parse into std::invalid_argument whose text names the field and quotes the raw
// input. For example, what "guid" and text "xyz" give "Invalid guid: xyz". Handlers that catch it
// log that text and send their own error reply; HandleFinalizeProjectRev and the subtype parse in
// HandleGetSyncInfo, HandleUpdateShowGUID and HandleSyncCatStyles sit outside any try, so there it
// propagates.
TGUID RequiredGUID(std::optional<TGUID> guid, std::string_view what, std::string_view text) {
    if (!guid) throw std::invalid_argument("Invalid " + std::string(what) + ": " + std::string(text));
    return *guid;
}

// The packet's subtype carries the GUID of the show, project or revision that the command is
// about, so parsing it comes before any database work.
TGUID SubtypeGUID(const TXMLPacket& request) {
    return RequiredGUID(ParseGUID(request.Subtype()), "GUID", request.Subtype());
}

// The revision GUID of "deleterevbyguid" and "moverevbyguid" (attribute `guid`).
TGUID RevisionAttribute(const TXMLUnicode& args) {
    // The attribute is read twice: GUIDAttribute parses it, and the raw AsString text only goes
    // into the error message.
    return RequiredGUID(GUIDAttribute(args, "guid"), "guid", args.Attribute("guid").AsString());
}

// Reads the first column of the first row, or 0 when there is no row. Every caller treats 0 as
// "unknown" or "none".
std::int64_t FindId(TConnection& database, const std::string& sql,
                    const std::vector<std::string>& params) {
    TResultSet& row = database.Open(sql, params);
    return row.Eof() ? 0 : row.AsInt64(0);
}

// Returns 0 when no show has the GUID. Handlers use that 0 to refuse a command, or, in
// HandleUpdateShowGUID, to create the show instead.
std::int64_t ShowIdByGUID(TConnection& database, const TGUID& guid) {
    return FindId(database, "SELECT id FROM shows WHERE guid=$1", {guid.ToString()});
}

// The category or style of the show with that GUID; 0 for the all-zero GUID, an unknown one or
// one of another show.
std::int64_t RecordInShow(TConnection& database, const char* table, std::int64_t showId,
                          const std::optional<TGUID>& guid) {
    // A missing or all-zero GUID returns 0 without a query. That 0 is stored as "no category" or
    // "no style".
    if (!guid || guid->IsNull()) return 0;
    // The table name is spliced into the SQL text, but callers only pass the literals "categories"
    // and "styles"; the values are bound. Because of the showid condition, a GUID of another
    // show's record does not match and yields 0.
    return FindId(database, std::string("SELECT id FROM ") + table + " WHERE guid=$1 AND showid=$2",
                  {guid->ToString(), std::to_string(showId)});
}

// The show of the revision with that GUID, or 0.
std::int64_t ShowOfRevisionGUID(TConnection& database, const TGUID& revision) {
    // This look-up is not bounded by any show, because the show is what it finds. Callers then use
    // that show to bound their later look-ups. It returns 0 when no revision has the GUID.
    return FindId(database,
                  "SELECT p.showid FROM projectrevs pr, projects p "
                  "WHERE pr.projectid=p.id AND pr.guid=$1",
                  {revision.ToString()});
}

// Passes the change on to this server's peers, but not back to the one it came from.
void ForwardChange(TPServer& server, TPClient& client, TConnection& database, std::int64_t showId) {
    // QueueShow needs a connection outside a transaction, so every caller invokes this after its
    // Commit. Its exceptions are caught and logged here, so the peer's already committed change
    // still stands. The GUID the peer sent at login is passed as exceptServer, which keeps the
    // change from being queued straight back to the pusher.
    try {
        server.SyncEngine().QueueShow(database, showId, client.PeerServerGUID());
    } catch (const std::exception& e) {
        Log("Sync Manager: could not queue show " + std::to_string(showId) + " (" + e.what() + ")");
    }
}

std::string GuidText(const TResultSet& row, std::string_view column) {
    return row.FieldToGUIDString(column);
}

// What this server holds of one show: its values, styles, categories and the newest complete
// revision of each pair of category and style.
TAdminReply HandleGetSyncInfo(TPServer& server, TPClient&, TXMLPacket& request) {
    // An unparsable subtype raises before any reply is built.
    const TGUID guid = SubtypeGUID(request);
    auto database = server.GetConnection();
    auto reply = ListReply("syncinfo");
    TXMLUnicode& out = reply->Document();

    // An unknown show still gets an empty <show> element and empty lists. The pusher sees that as
    // a show holding nothing rather than as an error.
    out.AddElement("show");
    {
        TResultSet& show = database->Open("SELECT * FROM shows WHERE guid=$1", {guid.ToString()});
        if (!show.Eof()) {
            out.AddValue("name", show.AsString("name"));
            out.AddValue("client", show.AsString("client"));
            out.AddValue("desc", show.AsString("description"));
            out.AddValue("note", show.AsString("note"));
            out.AddDateTime("airdate", show.AsDateTime("airdate"));
            out.AddBoolean("enforceairdate", show.AsBoolean("enforceairdate"));
            out.AddValue("season", show.AsString("season"));
            out.AddValue("guid", GuidText(show, "guid"));
            out.AddValue("createdby", GuidText(show, "createdby"));
            out.AddValue("revisions", show.AsString("revisions"));
            out.AddValue("lastrev", show.AsString("lastrev"));
            out.AddValue("created", show.AsString("created"));
            out.AddValue("svrorigin", show.AsString("svrorigin"));
        }
    }
    out.SelectParent();

    // Each tuple names the SQL table, the list element and the item element; the table name is
    // concatenated into the query.
    for (const auto& [table, list, item] :
         {std::tuple{"styles", "styles", "style"}, std::tuple{"categories", "categories", "category"}}) {
        out.AddElement(list);
        // The join through shows by GUID restricts the rows to that show. ORDER BY t.id lists the
        // records in id order.
        TResultSet& rows = database->Open(std::string("SELECT t.name, t.guid, t.description FROM ") +
                                              table +
                                              " t, shows WHERE t.showid=shows.id AND shows.guid=$1 "
                                              "ORDER BY t.id",
                                          {guid.ToString()});
        // Each AddElement is paired with a SelectParent, leaving the cursor on the list element.
        // An unbalanced pair would nest the next item inside the previous one.
        for (; !rows.Eof(); rows.Next()) {
            out.AddElement(item);
            out.AddValue("name", rows.AsString("name"));
            out.AddValue("guid", GuidText(rows, "guid"));
            out.AddValue("desc", rows.AsString("description"));
            out.SelectParent();
        }
        out.SelectParent();
    }

    out.AddElement("revisions");
    // The query takes the show GUID as $1. Its "guid" column is the project's GUID, sent as pguid,
    // so the names read here must match its select list.
    TResultSet& rows = database->Open(std::string(kNewestRevisionsOfShow), {guid.ToString()});
    for (; !rows.Eof(); rows.Next()) {
        out.AddElement("revision");
        out.AddValue("pguid", GuidText(rows, "guid"));
        out.AddValue("prguid", GuidText(rows, "prguid"));
        out.AddValue("revision", rows.AsString("revision"));
        out.AddValue("cguid", GuidText(rows, "cguid"));
        out.AddValue("sguid", GuidText(rows, "sguid"));
        out.AddDateTime("created", rows.AsDateTime("created"));
        out.SelectParent();
    }
    out.SelectParent();

    // The revisions the pusher deleted that this show still holds, complete or not: `deleted`
    // lists their GUIDs (an element older servers do not send), `held` answers.
    std::vector<std::string> asked;
    // Elements other than <guid> and texts that do not parse are skipped silently, so one bad
    // entry does not fail the whole request.
    const TXMLElement* root = request.Document().Root();
    const TXMLElement* deleted = root ? root->FindChild("deleted") : nullptr;
    for (const TXMLElement* e = deleted ? deleted->FirstChild() : nullptr; e; e = e->NextSibling()) {
        if (e->Name() != "guid") continue;
        if (const auto revision = ParseGUID(e->Text().Text())) asked.push_back(revision->ToString());
    }
    // With nothing asked, no <held> element is sent at all, which keeps the reply to an older
    // pusher unchanged.
    if (!asked.empty()) {
        out.AddElement("held");
        // Only parsed GUIDs reach the array, so the text[] to uuid[] cast sees well-formed values.
        // s.guid bounds the search to the named show. For example, if the pusher asks for A and B
        // and only A is in this show, <held> lists A alone.
        TResultSet& held = database->Open(
            "SELECT pr.guid FROM projectrevs pr, projects p, shows s WHERE pr.projectid=p.id "
            "AND p.showid=s.id AND s.guid=$1 AND pr.guid = ANY($2::text[]::uuid[]) ORDER BY pr.id",
            {guid.ToString(), TextArrayLiteral(asked)});
        for (; !held.Eof(); held.Next()) out.AddValue("guid", GuidText(held, "guid"));
        out.SelectParent();
    }
    return reply;
}

TAdminReply HandleUpdateShowGUID(TPServer& server, TPClient& client, TXMLPacket& request) {
    const TGUID guid = SubtypeGUID(request);
    TXMLUnicode& args = AdminArguments(request);
    // Becomes the reply's result: true means an existing show was updated, false means it was
    // created.
    bool existed = false;
    try {
        auto database = server.GetConnection();
        // This look-up runs before the transaction starts. Its id alone decides between UPDATE and
        // INSERT.
        const std::int64_t found = ShowIdByGUID(*database, guid);
        existed = found != 0;
        database->StartTransaction();
        TQueryBuilder& builder = database->Builder;
        builder.SetTable("shows");
        builder.SetValue("name", args.ChildText("name").AsString());
        builder.SetValue("client", args.ChildText("client").AsString());
        builder.SetValue("description", args.ChildText("desc").AsString());
        builder.SetValue("note", args.ChildText("note").AsString());
        builder.SetValueDate("airdate", args.ChildText("airdate").AsDateTime());
        builder.SetValueBool("enforceairdate", args.ChildText("enforceairdate").AsBoolean(false));
        builder.SetValue("season", args.ChildText("season").AsString());
        std::int64_t showId = found;
        if (existed) {
            builder.AddWhereInt("id", found);
            database->Update();
        } else {
            // The id is drawn from the sequence and set explicitly, so showId is known for
            // DeleteShowExports before the commit. A value that is not positive is treated as a
            // failure.
            showId = database->NextVal("shows_id_seq");
            if (showId <= 0) throw std::runtime_error("No id could be drawn from shows_id_seq");
            builder.SetValueInt("id", showId);
            builder.SetValue("guid", guid.ToString());
            // A created show gets the GUID from the subtype and, as creator, the user GUID of the
            // peer's login. On update both of these are left as they were.
            builder.SetValue("createdby", client.UserGUID().ToString());
            // The request's child is "srvorigin" and the column is "svrorigin". The column is only
            // set when the child parses as a GUID.
            if (const auto origin = GUIDChild(args, "srvorigin")) {
                builder.SetValue("svrorigin", origin->ToString());
            }
            database->Insert();
        }
        DeleteShowExports(server, showId);
        database->Commit();
    } catch (const std::exception& e) {
        Log("Exception in UpdateShowByGUID: " + std::string(e.what()));
        return ErrorReply("Failed creating/updating show GUID: " + guid.ToString());
    }
    auto reply = NewPacket("success");
    reply->Document().AddBoolean("result", existed);
    return reply;
}

TAdminReply HandleSyncCatStyles(TPServer& server, TPClient&, TXMLPacket& request) {
    const TGUID guid = SubtypeGUID(request);
    auto database = server.GetConnection();
    // The show must already exist; this command never creates one. This look-up sits outside the
    // try, so a database error here propagates.
    const std::int64_t showId = ShowIdByGUID(*database, guid);
    if (showId == 0) return ErrorReply("Show not found, GUID: " + request.Subtype());
    try {
        const TXMLElement* root = request.Document().Root();
        // Categories are handled before styles, and the table name is a literal spliced into the
        // SQL.
        for (const auto& [listName, itemName, table] :
             {std::tuple{"categories", "category", "categories"}, std::tuple{"styles", "style", "styles"}}) {
            const TXMLElement* list = root == nullptr ? nullptr : root->FindChild(listName);
            for (const TXMLElement* item = list ? list->FirstChild() : nullptr; item != nullptr;
                 item = item->NextSibling()) {
                if (item->Name() != itemName) continue;
                // A missing child element reads as an empty string, so a missing name or
                // description is stored empty.
                const auto text = [item](std::string_view name) {
                    const TXMLElement* child = item->FindChild(name);
                    return child ? std::string(child->Text().Text()) : std::string();
                };
                // A bad item GUID aborts the rest of the command. Each item commits in its own
                // transaction, so if the third category fails, the first two stay committed.
                const TGUID recordGuid =
                    RequiredGUID(ParseGUID(text("guid")), std::string(itemName) + " guid", text("guid"));
                const std::string guidText = recordGuid.ToString();
                database->StartTransaction();
                // The look-up is by GUID alone, not by show, so a GUID already used in another
                // show is detected and refused rather than inserted a second time.
                TResultSet& found = database->Open(
                    std::string("SELECT id, showid FROM ") + table + " WHERE guid=$1", {guidText});
                if (found.Eof()) {
                    database->Execute(std::string("INSERT INTO ") + table +
                                          " (guid, description, name, showid) VALUES ($1, $2, $3, $4)",
                                      {guidText, text("desc"), text("name"), std::to_string(showId)});
                } else if (found.AsInt64("showid") == showId) {
                    // The showid condition repeats the ownership check in the statement itself.
                    database->Execute(std::string("UPDATE ") + table +
                                          " SET description=$2, name=$3 WHERE guid=$1 AND showid=$4",
                                      {guidText, text("desc"), text("name"), std::to_string(showId)});
                } else {
                    throw std::runtime_error(std::string(itemName) + " " + guidText +
                                             " belongs to another show");
                }
                database->Commit();
            }
        }
    } catch (const std::exception& e) {
        Log("Exception in SyncCatStyles: " + std::string(e.what()));
        return ErrorReply("Failed updating categories and styles for show GUID: " + guid.ToString());
    }
    return SuccessReply();
}

TAdminReply HandleUpdateCreateProject(TPServer& server, TPClient&, TXMLPacket& request) {
    // The subtype is copied before the try, so the error reply can quote the raw text even when it
    // fails to parse.
    const std::string subtype = request.Subtype();
    try {
        const TGUID guid = SubtypeGUID(request);
        TXMLUnicode& args = AdminArguments(request);
        const TGUID showGuid = RequiredGUID(GUIDChild(args, "showguid"), "showguid",
                                            args.ChildText("showguid").AsString());
        auto database = server.GetConnection();
        const std::int64_t showId = ShowIdByGUID(*database, showGuid);
        // Projects of an unknown show are refused, not created along with it.
        if (showId == 0) throw std::runtime_error("unknown show " + showGuid.ToString());
        database->StartTransaction();
        TResultSet& found =
            database->Open("SELECT id, showid FROM projects WHERE guid=$1", {guid.ToString()});
        // Missing values default to 0 and false. They are bound as text, which is why revisionhigh
        // is cast in the UPDATE.
        const std::string high = std::to_string(args.ChildText("revisionhigh").AsInteger(0));
        const std::string single = args.ChildText("singlescene").AsBoolean(false) ? "true" : "false";
        const std::string name = args.ChildText("name").AsString();
        const TDateTime created = args.ChildText("created").AsDateTime();
        // Only the insert writes guid, showid and created; the update path leaves them as they
        // were. For example, with a local revisionhigh of 7, a pushed 5 keeps 7 and a pushed 9
        // stores 9.
        if (found.Eof()) {
            TQueryBuilder& builder = database->Builder;
            builder.SetTable("projects");
            builder.SetValue("guid", guid.ToString());
            builder.SetValueInt("showid", showId);
            builder.SetValue("singlescene", single);
            builder.SetValue("revisionhigh", high);
            builder.SetValue("name", name);
            builder.SetValueDate("created", created);
            database->Insert();
        } else if (found.AsInt64("showid") == showId) {
            // The larger number stays: revisions made here since are not renumbered.
            database->Execute(
                "UPDATE projects SET singlescene=$2, revisionhigh=GREATEST(revisionhigh, $3::integer), "
                "name=$4 WHERE guid=$1 AND showid=$5",
                {guid.ToString(), single, high, name, std::to_string(showId)});
        } else {
            // The open transaction is left uncommitted, and the peer gets a false MsgReply.
            throw std::runtime_error("project " + guid.ToString() + " belongs to another show");
        }
        database->Commit();
    } catch (const std::exception& e) {
        Log("Exception in UpdateCreateProject: " + std::string(e.what()));
        return MsgReply(false, "Failed updating project GUID: " + subtype);
    }
    return MsgReply(true, {}, "updatecreateproject");
}

TAdminReply HandleUpdateCreateProjectRev(TPServer& server, TPClient&, TXMLPacket& request) {
    const std::string subtype = request.Subtype();
    try {
        const TGUID guid = SubtypeGUID(request);
        TXMLUnicode& args = AdminArguments(request);
        const TGUID showGuid = RequiredGUID(GUIDChild(args, "showguid"), "showguid",
                                            args.ChildText("showguid").AsString());
        const TGUID projectGuid = RequiredGUID(GUIDChild(args, "projectguid"), "projectguid",
                                               args.ChildText("projectguid").AsString());
        auto database = server.GetConnection();
        const std::int64_t showId = ShowIdByGUID(*database, showGuid);
        if (showId == 0) throw std::runtime_error("unknown show " + showGuid.ToString());
        // The project must belong to the named show. A project GUID from another show yields 0 and
        // is refused.
        const std::int64_t projectId =
            FindId(*database, "SELECT id FROM projects WHERE guid=$1 AND showid=$2",
                   {projectGuid.ToString(), std::to_string(showId)});
        if (projectId == 0) throw std::runtime_error("unknown project " + projectGuid.ToString());
        // Category and style are resolved inside the show. An unknown, empty or foreign GUID files
        // the revision under none (0).
        const std::int64_t categoryId =
            RecordInShow(*database, "categories", showId, GUIDChild(args, "categoryguid"));
        const std::int64_t styleId =
            RecordInShow(*database, "styles", showId, GUIDChild(args, "styleguid"));

        database->StartTransaction();
        // The search is by GUID across all shows, so a revision GUID already used in another show
        // is refused rather than duplicated.
        TResultSet& found = database->Open(
            "SELECT pr.id, p.showid FROM projectrevs pr LEFT JOIN projects p ON p.id=pr.projectid "
            "WHERE pr.guid=$1",
            {guid.ToString()});
        const bool exists = !found.Eof();
        if (exists && found.AsInt64("showid") != showId) {
            throw std::runtime_error("revision " + guid.ToString() + " belongs to another show");
        }
        const std::int64_t revisionId = exists ? found.AsInt64("id") : 0;
        TQueryBuilder& builder = database->Builder;
        builder.SetTable("projectrevs");
        builder.SetValue("guid", guid.ToString());
        builder.SetValueInt("projectid", projectId);
        // Every column is set on both paths. On update, projectid is rewritten too, so a push can
        // move a revision to another project of the same show.
        builder.SetValueInt("revision", args.ChildText("revision").AsInteger(0));
        builder.SetValue("author", args.ChildText("author").AsString());
        builder.SetValue("filename", args.ChildText("filename").AsString());
        builder.SetValue("description", args.ChildText("desc").AsString());
        builder.SetValue("note", args.ChildText("note").AsString());
        builder.SetValueDate("airdate", args.ChildText("airdate").AsDateTime());
        builder.SetValueInt("totalsize", args.ChildText("totalsize").AsInt64());
        builder.SetValueInt("totalfiles", args.ChildText("totalfiles").AsInteger());
        builder.SetValueDate("created", args.ChildText("created").AsDateTime());
        builder.SetValueInt("styleid", styleId);
        builder.SetValueInt("categoryid", categoryId);
        // Only a non-empty first attachment writes templatedata. Without one, an update keeps the
        // stored template.
        const TMemoryStream* templateData = request.Attachment(0);
        if (templateData != nullptr && templateData->Size() > 0) {
            builder.SetValueBinary("templatedata", std::string(templateData->View()));
        }
        if (exists) {
            builder.AddWhereInt("id", revisionId);
            database->Update();
        } else {
            database->Insert();
        }
        database->Commit();
    } catch (const std::exception& e) {
        Log("Exception in UpdateCreateProjectRev: " + std::string(e.what()));
        return MsgReply(false, "Failed updating project revision GUID: " + subtype);
    }
    return MsgReply(true, {}, "updatecreateprojectrev");
}

// No reply. A revision pushed complete behaves as one finalised here: the show's last revision
// time, its export file, change notifications and the push on to this server's own peers.
TAdminReply HandleFinalizeProjectRev(TPServer& server, TPClient& client, TXMLPacket& request) {
    // There is no try here: a bad GUID or an unknown revision raises out of the handler.
    TXMLUnicode& args = AdminArguments(request);
    const TGUID revision = RequiredGUID(GUIDChild(args, "projectrevguid"), "projectrevguid",
                                        args.ChildText("projectrevguid").AsString());
    const auto projectFile = GUIDChild(args, "projectfileguid");
    const bool completed = args.ChildText("completed").AsBoolean(false);

    auto database = server.GetConnection();
    // The revision is looked up by GUID alone, and its show is taken from its own project.
    TResultSet& found = database->Open(
        "SELECT pr.id, p.showid, pr.completed FROM projectrevs pr, projects p "
        "WHERE pr.projectid=p.id AND pr.guid=$1",
        {revision.ToString()});
    if (found.Eof()) throw std::runtime_error("unknown revision " + revision.ToString());
    const std::int64_t revisionId = found.AsInt64("id");
    const std::int64_t showId = found.AsInt64("showid");
    // Read before the update, so the code can tell a first completion from a repeated one.
    const bool wasCompleted = found.AsBoolean("completed");

    database->StartTransaction();
    // projectfileid is set to the lowest-id file with that GUID belonging to this revision. A file
    // GUID of another revision matches no row, and the subquery sets it to NULL.
    database->Execute(
        "UPDATE projectrevs SET completed=$2, projectfileid=(SELECT id FROM projectrevfiles "
        "WHERE guid=$3 AND projectrevid=$1 ORDER BY id LIMIT 1) WHERE id=$1",
        {std::to_string(revisionId), completed ? "true" : "false",
         projectFile ? projectFile->ToString() : std::string()});
    // Only a completion touches lastrev; marking a revision incomplete leaves it as it was.
    if (completed) {
        database->Execute("UPDATE shows SET lastrev=now() WHERE id=$1", {std::to_string(showId)});
    }
    database->Commit();
    // Only the change from incomplete to complete goes further. A repeated finalise, or one with
    // completed false, stops here, so a revision that keeps arriving through a chain of peers is
    // not forwarded, notified or exported again.
    if (!completed || wasCompleted) return nullptr;

    // This runs after Commit, because QueueShow must not run inside a transaction and its queued
    // row should see the completed revision.
    ForwardChange(server, client, *database, showId);
    const TRevisionNames names = RevisionNames(server, revisionId);
    // When the names cannot be found, nothing is logged, notified or exported, but the forward
    // above has already been queued.
    if (!names.found) return nullptr;
    Log("Finalized synchronised revision for " + names.show + " \\ " + names.category + " \\ " +
        names.style);
    // The notification names the revision as show, category and style, joined by backslashes.
    server.NotifyChange("revision", names.show + "\\" + names.category + "\\" + names.style);
    ExportRevision(server, names.show, names.category, names.style);
    return nullptr;
}

TAdminReply HandleDeleteRevByGUID(TPServer& server, TPClient& client, TXMLPacket& request) {
    TXMLUnicode& args = AdminArguments(request);
    try {
        const TGUID guid = RevisionAttribute(args);
        auto database = server.GetConnection();
        // The show is read before the delete, because afterwards the GUID no longer leads to it.
        const std::int64_t showId = ShowOfRevisionGUID(*database, guid);
        database->StartTransaction();
        // The deletion record is written in the same transaction as the DELETE, so the record and
        // the deletion commit or fail together. That record is what lets runs pass the deletion on
        // to peers.
        RecordRevisionDeletion(*database, guid);
        database->Execute("DELETE FROM projectrevs WHERE guid=$1", {guid.ToString()});
        database->Commit();
        // For an unknown revision, showId is 0: the DELETE matches nothing and nothing is
        // forwarded.
        if (showId != 0) ForwardChange(server, client, *database, showId);
    } catch (const std::exception& e) {
        Log("ProcessDeleteRevByGUID exception: " + std::string(e.what()));
    }
    // The purge is triggered whether or not the delete succeeded. Like finalising, this command
    // sends no reply.
    server.TriggerPurge();
    return nullptr;
}

TAdminReply HandleMoveRevByGUID(TPServer& server, TPClient& client, TXMLPacket& request) {
    TXMLUnicode& args = AdminArguments(request);
    try {
        const TGUID guid = RevisionAttribute(args);
        auto database = server.GetConnection();
        const std::int64_t showId = ShowOfRevisionGUID(*database, guid);
        // Unlike a delete, moving an unknown revision is an error, and it is only logged.
        if (showId == 0) throw std::runtime_error("unknown revision " + guid.ToString());
        const std::int64_t categoryId =
            RecordInShow(*database, "categories", showId, GUIDChild(args, "cguid"));
        const std::int64_t styleId =
            RecordInShow(*database, "styles", showId, GUIDChild(args, "sguid"));
        // An unknown or empty category or style files the revision under none (0, as a
        // revision created without one).
        database->StartTransaction();
        // The UPDATE matches by GUID alone. The category and style ids were already bounded by the
        // revision's own show.
        database->Execute("UPDATE projectrevs SET categoryid=$1, styleid=$2 WHERE guid=$3",
                          {std::to_string(categoryId), std::to_string(styleId), guid.ToString()});
        database->Commit();
        ForwardChange(server, client, *database, showId);
    } catch (const std::exception& e) {
        Log("MoveRevByGUID exception: " + std::string(e.what()));
    }
    return nullptr;
}

}  // namespace

// Maps each command name a pushing peer sends to its handler.
const TCommandBinding kSyncPeerCommands[] = {
    {"getsyncinfo", HandleGetSyncInfo},
    {"updateshowguid", HandleUpdateShowGUID},
    {"synccatstyles", HandleSyncCatStyles},
    {"updatecreateproject", HandleUpdateCreateProject},
    {"updatecreateprojectrev", HandleUpdateCreateProjectRev},
    {"finalizeprojectrev", HandleFinalizeProjectRev},
    {"deleterevbyguid", HandleDeleteRevByGUID},
    {"moverevbyguid", HandleMoveRevByGUID},
};

// The span refers to a static array, so it stays valid for the life of the program.
std::span<const TCommandBinding> SyncPeerCommandHandlers() {
    return kSyncPeerCommands;
}

}  // namespace lm
