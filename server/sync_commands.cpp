// Administration of synchronisation: sync groups, sync servers (the peers and the account this
// server uses there), the servers of a group and the shows of a group, and "getsyncstatus",
// what the sync engine is doing with each server.
//
// A sync server's password (the digest of the account's password on the peer) is sealed before
// it is stored and never sent back; an update without a password keeps the stored one.
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

#include "database/connection.h"
#include "foundation/date_time.h"
#include "foundation/log_file.h"
#include "foundation/xml_unicode.h"
#include "server/admin_commands.h"
#include "server/p_server.h"
#include "server/replies.h"
#include "server/request_args.h"
#include "server/sync_commands.h"
#include "server/sync_engine.h"

namespace lm {

namespace {

// Reads the named child element as an id; both the parsed value and the child's raw text go to
// RequiredDecimal, which decides whether the value is accepted.
std::int64_t IdChild(const TXMLUnicode& args, const char* name) {
    return RequiredDecimal(DecimalChild(args, name), name, args.ChildText(name).Text());
}

// Same as IdChild, but reads an attribute of the arguments element, the form used by most of the
// server, membership and listing commands below.
std::int64_t IdAttribute(const TXMLUnicode& args, const char* name) {
    return RequiredDecimal(DecimalAttribute(args, name), name, args.Attribute(name).Value());
}

// Runs one statement in a transaction of its own.
void ExecuteAlone(TConnection& database, const std::string& sql,
                  const std::vector<std::string>& params) {
    database.StartTransaction();
    database.Execute(sql, params);
    database.Commit();
}

// Lists every sync group in id order; the SelectParent after each group returns to the list
// element, so the groups come out as siblings.
TAdminReply HandleGetSyncGroups(TPServer& server, TPClient&, TXMLPacket&) {
    auto database = server.GetConnection();
    auto reply = ListReply("syncgroups");
    TXMLUnicode& out = reply->Document();
    TResultSet& rows = database->Open("SELECT id, guid, name, description FROM syncgroups ORDER BY id");
    for (; !rows.Eof(); rows.Next()) {
        out.AddElement("group");
        out.AddInt64("id", rows.AsInt64("id"));
        out.AddValue("guid", rows.AsString("guid"));
        out.AddValue("name", rows.AsString("name"));
        out.AddValue("description", rows.AsString("description"));
        out.SelectParent();
    }
    return reply;
}

// An id of 0 inserts a new group and any other id updates that group; the id that InsertOrUpdate
// returns is the one sent in the reply.
TAdminReply HandleUpdateSyncGroup(TPServer& server, TPClient&, TXMLPacket& request) {
    TXMLUnicode& args = AdminArguments(request);
    const std::int64_t requested = IdChild(args, "id");
    auto database = server.GetConnection();
    database->StartTransaction();
    TQueryBuilder& builder = database->Builder;
    builder.SetTable("syncgroups");
    builder.SetValue("name", args.ChildText("name").AsString());
    builder.SetValue("description", args.ChildText("description").AsString());
    // Only a new group gets a GUID, so an update keeps the GUID the group already has.
    if (requested == 0) builder.SetValue("guid", TGUID::New().ToString());
    const std::int64_t id = InsertOrUpdate(*database, requested, "syncgroups_id_seq");
    database->Commit();
    return SuccessReply(id);
}

TAdminReply HandleDeleteSyncGroup(TPServer& server, TPClient&, TXMLPacket& request) {
    // Unlike the other commands here, the group id comes from the request's subtype, not from its
    // arguments.
    const std::int64_t id = RequiredDecimal(ParseDecimal(request.Subtype(), std::nullopt),
                                            "group id", request.Subtype());
    auto database = server.GetConnection();
    ExecuteAlone(*database, "DELETE FROM syncgroups WHERE id=$1", {std::to_string(id)});
    return SuccessReply();
}

// Shared by the two server listings, which answer in different shapes: the group listing sends the
// port as text and the description as desc, while the full listing sends the port as an integer
// under the tag description. Only columns in kServerColumns are read, so the password never
// reaches this element.
void AddServer(TXMLUnicode& out, const TResultSet& rows, bool groupListing) {
    out.AddElement("server");
    out.AddInt64("id", rows.AsInt64("id"));
    out.AddValue("name", rows.AsString("name"));
    out.AddValue("host", rows.AsString("host"));
    if (groupListing) {
        out.AddValue("port", rows.AsString("port"));
    } else {
        out.AddInteger("port", rows.AsInteger("port"));
    }
    out.AddValue("login", rows.AsString("login"));
    out.AddValue(groupListing ? "desc" : "description", rows.AsString("description"));
    out.AddBoolean("enabled", rows.AsBoolean("enabled"));
    out.SelectParent();
}

// The password column is never selected: it must not reach a reply.
constexpr const char* kServerColumns =
    "syncservers.id, syncservers.name, syncservers.host, syncservers.port, syncservers.login, "
    "syncservers.description, syncservers.enabled";

TAdminReply HandleGetSyncServers(TPServer& server, TPClient&, TXMLPacket&) {
    auto database = server.GetConnection();
    auto reply = ListReply("syncservers");
    // Ordered by name, with the id breaking ties between servers that share a name.
    TResultSet& rows = database->Open(std::string("SELECT ") + kServerColumns +
                                      " FROM syncservers ORDER BY name, id");
    for (; !rows.Eof(); rows.Next()) AddServer(reply->Document(), rows, false);
    return reply;
}

// Queues every show of the server's groups for it (a server added to a group or enabled).
void QueueGroupShowsFor(TPServer& server, TConnection& database, std::int64_t serverId) {
    // The show ids are all collected before any is queued, because QueueShow runs its own
    // statements on this same connection. DISTINCT queues a show only once even when it belongs to
    // several of the server's groups, and s.enabled means a disabled server queues nothing.
    std::vector<std::int64_t> shows;
    TResultSet& rows = database.Open(
        "SELECT DISTINCT l.showid FROM showsynclist l, syncgroupsvrlist g, syncservers s "
        "WHERE g.groupid=l.groupid AND g.serverid=$1 AND s.id=g.serverid AND s.enabled",
        {std::to_string(serverId)});
    for (; !rows.Eof(); rows.Next()) shows.push_back(rows.AsInt64(0));
    for (const std::int64_t show : shows) server.SyncEngine().QueueShow(database, show);
}

TAdminReply HandleUpdateSyncServer(TPServer& server, TPClient&, TXMLPacket& request) {
    TXMLUnicode& args = AdminArguments(request);
    const std::int64_t requested = IdChild(args, "id");
    const auto port = DecimalChild(args, "port");
    // A port is required and must lie in 0..65535; a missing or unparsable port fails the whole
    // request before the database is touched.
    if (!port || *port < 0 || *port > 65535) {
        throw std::invalid_argument("Invalid port: " + args.ChildText("port").AsString());
    }
    const std::string password = args.ChildText("password").AsString();
    // An absent enabled child is read as true.
    const bool enabled = args.ChildText("enabled").AsBoolean(true);
    std::string sealed;
    // Sealing happens before a connection is taken. Without a key, SealPassword returns empty, and
    // the request then fails rather than storing the digest unsealed. An empty password leaves
    // sealed empty, so the password column is not set below and an update keeps the stored
    // password.
    if (!password.empty()) {
        sealed = server.SyncEngine().SealPassword(password);
        if (sealed.empty()) throw std::runtime_error("the password cannot be sealed");
    }
    auto database = server.GetConnection();
    bool wasEnabled = false;
    // The previous enabled flag is read before the write. As a result, only a change to enabled,
    // or a new server created enabled, queues the group shows; saving an already enabled server
    // again queues nothing.
    if (requested != 0) {
        TResultSet& row = database->Open("SELECT enabled FROM syncservers WHERE id=$1",
                                         {std::to_string(requested)});
        wasEnabled = !row.Eof() && row.AsBoolean(0);
    }
    database->StartTransaction();
    TQueryBuilder& builder = database->Builder;
    builder.SetTable("syncservers");
    builder.SetValue("name", args.ChildText("name").AsString());
    builder.SetValue("host", args.ChildText("host").AsString());
    builder.SetValueInt("port", *port);
    builder.SetValue("login", args.ChildText("login").AsString());
    if (!sealed.empty()) builder.SetValue("password", sealed);
    builder.SetValue("description", args.ChildText("description").AsString());
    builder.SetValueBool("enabled", enabled);
    // A requested id of 0 inserts with an id drawn from syncservers_id_seq; the returned id is the
    // one used for queuing and for the reply.
    const std::int64_t id = InsertOrUpdate(*database, requested, "syncservers_id_seq");
    database->Commit();
    if (enabled && !wasEnabled) QueueGroupShowsFor(server, *database, id);
    return SuccessReply(id);
}

TAdminReply HandleDeleteSyncServer(TPServer& server, TPClient&, TXMLPacket& request) {
    TXMLUnicode& args = AdminArguments(request);
    const std::int64_t id = IdAttribute(args, "id");
    auto database = server.GetConnection();
    // Deleting an id that does not exist still answers success.
    ExecuteAlone(*database, "DELETE FROM syncservers WHERE id=$1", {std::to_string(id)});
    return SuccessReply();
}

TAdminReply HandleSvrToSyncGroup(TPServer& server, TPClient&, TXMLPacket& request) {
    TXMLUnicode& args = AdminArguments(request);
    const std::int64_t groupId = IdAttribute(args, "groupid");
    const std::int64_t serverId = IdAttribute(args, "serverid");
    // Non-positive ids get no reply at all rather than an error.
    if (groupId <= 0 || serverId <= 0) return nullptr;
    try {
        auto database = server.GetConnection();
        TResultSet& found = database->Open(
            "SELECT id FROM syncgroupsvrlist WHERE groupid=$1 AND serverid=$2",
            {std::to_string(groupId), std::to_string(serverId)});
        // A pair that is already present answers with an error and inserts nothing.
        if (!found.Eof()) return ErrorReply("This server is already being synchronized to.");
        ExecuteAlone(*database, "INSERT INTO syncgroupsvrlist (groupid, serverid) VALUES ($1, $2)",
                     {std::to_string(groupId), std::to_string(serverId)});
        // Every show of all the server's groups is queued, not only this group's shows, and
        // nothing is queued while the server is disabled.
        QueueGroupShowsFor(server, *database, serverId);
    } catch (const std::exception& e) {
        Log("Exception in SvrToSyncGroup: " + std::string(e.what()));
        return ErrorReply("An error occurred adding this server to the sync group.");
    }
    return SuccessReply();
}

TAdminReply HandleRemoveSvrFromSyncGroup(TPServer& server, TPClient&, TXMLPacket& request) {
    TXMLUnicode& args = AdminArguments(request);
    const std::int64_t groupId = IdAttribute(args, "groupid");
    const std::int64_t serverId = IdAttribute(args, "serverid");
    auto database = server.GetConnection();
    // Removing a pair that is not there still answers success; rows already in changedshows for
    // the server are left in place.
    ExecuteAlone(*database, "DELETE FROM syncgroupsvrlist WHERE groupid=$1 AND serverid=$2",
                 {std::to_string(groupId), std::to_string(serverId)});
    return SuccessReply();
}

TAdminReply HandleGetSyncGroupSvrList(TPServer& server, TPClient&, TXMLPacket& request) {
    TXMLUnicode& args = AdminArguments(request);
    const std::int64_t groupId = IdAttribute(args, "groupid");
    auto database = server.GetConnection();
    auto reply = ListReply("groupsyncsrvs");
    // The columns in kServerColumns are qualified with the table name because the join also brings
    // in the id of syncgroupsvrlist.
    TResultSet& rows = database->Open(
        std::string("SELECT ") + kServerColumns +
            " FROM syncservers, syncgroupsvrlist WHERE syncgroupsvrlist.groupid=$1 "
            "AND syncservers.id=syncgroupsvrlist.serverid ORDER BY syncservers.name, syncservers.id",
        {std::to_string(groupId)});
    for (; !rows.Eof(); rows.Next()) AddServer(reply->Document(), rows, true);
    return reply;
}

TAdminReply HandleShowToSyncGroup(TPServer& server, TPClient&, TXMLPacket& request) {
    TXMLUnicode& args = AdminArguments(request);
    const std::int64_t groupId = IdAttribute(args, "groupid");
    const std::int64_t showId = IdAttribute(args, "showid");
    // The reply stays empty, meaning no answer is sent, unless a row is inserted; a show id or
    // group id that is not positive therefore gets no answer.
    TAdminReply reply;
    try {
        auto database = server.GetConnection();
        if (groupId > 0 && showId > 0) {
            TResultSet& found = database->Open(
                "SELECT id FROM showsynclist WHERE showid=$1 AND groupid=$2",
                {std::to_string(showId), std::to_string(groupId)});
            if (!found.Eof()) {
                return ErrorReply("This show is already being synchronized by the sync group.");
            }
            ExecuteAlone(*database, "INSERT INTO showsynclist (showid, groupid) VALUES ($1, $2)",
                         {std::to_string(showId), std::to_string(groupId)});
            reply = SuccessReply();
        }
        // Queuing runs whether or not a row was inserted; QueueShow returns at once for a show id
        // of 0 or less, so only a positive show id reaches the queue.
        server.SyncEngine().QueueShow(*database, showId);
    } catch (const std::exception& e) {
        Log("Exception in ShowToSyncGroup: " + std::string(e.what()));
        return ErrorReply("An error occurred adding this item to the sync group.");
    }
    return reply;
}

TAdminReply HandleRemoveShowFromSyncGroup(TPServer& server, TPClient&, TXMLPacket& request) {
    TXMLUnicode& args = AdminArguments(request);
    const std::int64_t groupId = IdAttribute(args, "groupid");
    const std::int64_t showId = IdAttribute(args, "showid");
    auto database = server.GetConnection();
    ExecuteAlone(*database, "DELETE FROM showsynclist WHERE groupid=$1 AND showid=$2",
                 {std::to_string(groupId), std::to_string(showId)});
    return SuccessReply();
}

TAdminReply HandleGetSyncedShows(TPServer& server, TPClient&, TXMLPacket& request) {
    TXMLUnicode& args = AdminArguments(request);
    const std::int64_t groupId = IdAttribute(args, "groupid");
    auto database = server.GetConnection();
    auto reply = ListReply("syncedshows");
    TXMLUnicode& out = reply->Document();
    // The group's shows are listed by name, and each description is sent under the tag desc.
    TResultSet& rows = database->Open(
        "SELECT shows.id, shows.name, shows.description, shows.season, shows.airdate, "
        "shows.enforceairdate FROM shows, showsynclist WHERE showsynclist.groupid=$1 "
        "AND shows.id=showsynclist.showid ORDER BY shows.name",
        {std::to_string(groupId)});
    for (; !rows.Eof(); rows.Next()) {
        out.AddElement("show");
        out.AddInt64("id", rows.AsInt64("id"));
        out.AddValue("name", rows.AsString("name"));
        out.AddValue("desc", rows.AsString("description"));
        out.AddValue("season", rows.AsString("season"));
        out.AddDateTime("airdate", rows.AsDateTime("airdate"));
        out.AddBoolean("enforceairdate", rows.AsBoolean("enforceairdate"));
        out.SelectParent();
    }
    return reply;
}

// kIdle, and any state not named above, is reported as idle.
const char* StateName(TSyncServerState::TState state) {
    switch (state) {
        case TSyncServerState::kRunning: return "running";
        case TSyncServerState::kWaiting: return "waiting";
        default: return "idle";
    }
}

// Per sync server: its state, the shows queued for it, the time and result of its last run and
// what that run sent.
TAdminReply HandleGetSyncStatus(TPServer& server, TPClient&, TXMLPacket&) {
    // A copy of the engine's per-server states, taken under the engine's lock, so the reply is
    // built without holding that lock.
    const auto states = server.SyncEngine().ServerStates();
    auto database = server.GetConnection();
    // Queued shows per server id in queue (id) order, read completely within their own scope
    // before the server listing is opened.
    std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::string>>> queued;
    {
        TResultSet& rows = database->Open(
            "SELECT c.serverid, c.showid, s.name FROM changedshows c JOIN shows s ON s.id=c.showid "
            "ORDER BY c.id");
        for (; !rows.Eof(); rows.Next()) {
            queued[rows.AsInt64(0)].emplace_back(rows.AsInt64(1), rows.AsString(2));
        }
    }
    auto reply = ListReply("syncstatus");
    TXMLUnicode& out = reply->Document();
    TResultSet& rows = database->Open(std::string("SELECT ") + kServerColumns +
                                      " FROM syncservers ORDER BY name, id");
    // Milliseconds on the steady clock, the same clock retryAtMs uses, so the difference is the
    // time left until the retry.
    const auto nowSteady = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
    for (; !rows.Eof(); rows.Next()) {
        const std::int64_t id = rows.AsInt64("id");
        const auto found = states.find(id);
        // A server the engine holds no state for yet is reported with a default state.
        const TSyncServerState state = found == states.end() ? TSyncServerState{} : found->second;
        out.AddElement("server");
        out.AddInt64("id", id);
        out.AddValue("name", rows.AsString("name"));
        out.AddBoolean("enabled", rows.AsBoolean("enabled"));
        out.AddValue("state", StateName(state.state));
        if (state.state == TSyncServerState::kWaiting) {
            // Clamped at zero, so a retry that is already due shows 0 rather than a negative time.
            // For example, retryAtMs 5000 with now 4200 gives 800, while now 6000 gives 0.
            out.AddInt64("retryinms", std::max<std::int64_t>(0, state.retryAtMs - nowSteady));
            out.AddInteger("failures", state.failures);
        }
        // operator[] creates an empty list for a server with nothing queued, so its count is 0 and
        // the queuedshows element is empty.
        out.AddInteger("queued", static_cast<std::int32_t>(queued[id].size()));
        out.AddElement("queuedshows");
        for (const auto& [showId, name] : queued[id]) {
            out.AddElement("show");
            out.AddInt64("id", showId);
            out.AddValue("name", name);
            out.SelectParent();
        }
        // Closes queuedshows; the SelectParent at the end of the loop closes the server element.
        out.SelectParent();
        // lastRunEndUnixMs stays 0 until a run for the server has ended, so a server that has
        // never run gets no last-run fields.
        if (state.lastRunEndUnixMs != 0) {
            out.AddDateTime("lastrun", TDateTime::FromUnixMillis(state.lastRunEndUnixMs));
            out.AddValue("lastresult", state.lastResult);
            out.AddInt64("lastbytes", state.lastBytes);
            out.AddInt64("lastfiles", state.lastFiles);
        }
        out.SelectParent();
    }
    return reply;
}

// Maps each command name of the sync administration to its handler.
const TCommandBinding kSyncAdminCommands[] = {
    {"getsyncgroups", HandleGetSyncGroups},
    {"updatesyncgroup", HandleUpdateSyncGroup},
    {"deletesyncgroup", HandleDeleteSyncGroup},
    {"getsyncservers", HandleGetSyncServers},
    {"updatesyncserver", HandleUpdateSyncServer},
    {"deletesyncserver", HandleDeleteSyncServer},
    {"svrtosyncgroup", HandleSvrToSyncGroup},
    {"removesvrfromsyncgroup", HandleRemoveSvrFromSyncGroup},
    {"getsyncgroupsvrlist", HandleGetSyncGroupSvrList},
    {"showtosyncgroup", HandleShowToSyncGroup},
    {"removeshowfromsyncgroup", HandleRemoveShowFromSyncGroup},
    {"getsyncedshows", HandleGetSyncedShows},
    {"getsyncstatus", HandleGetSyncStatus},
};

}  // namespace

// The span covers the whole array, so every entry in kSyncAdminCommands is offered.
std::span<const TCommandBinding> SyncAdminCommandHandlers() {
    return kSyncAdminCommands;
}

}  // namespace lm
