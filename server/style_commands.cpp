// Styles and categories of a show: listing styles, creating, updating and deleting either
// kind. Both kinds follow one pattern; TRecordKind names what differs. A record is addressed by
// its `id` child when the request has one, else by its `guid`.
//
// "newstyle" / "newcategory" always answer with a success reply: without `result` when the
// record could not be created (the reason is logged). The other writes answer nothing.
#include <exception>
#include <stdexcept>
#include <string>

#include "database/connection.h"
#include "foundation/log_file.h"
#include "foundation/xml_unicode.h"
#include "server/admin_commands.h"
#include "server/catalogue_elements.h"
#include "server/export_hooks.h"
#include "server/p_server.h"
#include "server/replies.h"
#include "server/request_args.h"
#include "server/show_visibility.h"
#include "server/sync_engine.h"

namespace lm {

namespace {

struct TRecordKind {
    const char* table;     // also the statements' table name
    const char* sequence;  // the id sequence
    const char* change;    // the NotifyChange kind
    const char* newName;   // names the creation in its log line
    bool hasAlias;         // the request sets `aliasid`
    void (*deleteExports)(TPServer& server, std::int64_t id);
};

const TRecordKind kStyle{"styles", "styles_id_seq", "style", "NewStyle", true, DeleteStyleExports};
const TRecordKind kCategory{"categories", "categories_id_seq",  "category", "NewCategory",
                            false,        DeleteCategoryExports};

std::int64_t RequiredChildId(const TXMLUnicode& args, const char* name) {
    return RequiredDecimal(DecimalChild(args, name), name, args.ChildText(name).Text());
}

TGUID RequiredGUID(const TXMLUnicode& args) {
    const auto guid = GUIDChild(args, "guid");
    if (!guid) throw std::invalid_argument("Invalid guid: " + args.ChildText("guid").AsString());
    return *guid;
}

// The show of the record, or 0 when there is no such record.
std::int64_t ShowOfRecord(TConnection& database, const TRecordKind& kind, std::int64_t id) {
    TResultSet& row = database.Open(
        std::string("SELECT showid FROM ") + kind.table + " WHERE id=$1", {std::to_string(id)});
    return row.Eof() ? 0 : row.AsInt64(0);
}

TAdminReply NewRecord(const TRecordKind& kind, TPServer& server, TXMLPacket& request) {
    TXMLUnicode& args = AdminArguments(request);
    try {
        const TGUID guid = RequiredGUID(args);
        const std::int64_t showId = RequiredChildId(args, "showid");
        const std::int64_t aliasId = kind.hasAlias ? RequiredChildId(args, "aliasid") : 0;

        auto database = server.GetConnection();
        const std::int64_t id = database->NextVal(kind.sequence);
        if (id <= 0)
            throw std::runtime_error(std::string("No id could be drawn from ") + kind.sequence);
        TQueryBuilder& builder = database->Builder;
        builder.SetTable(kind.table);
        builder.SetValueInt("id", id);
        builder.SetValue("guid", guid.ToString());
        builder.SetValue("name", args.ChildText("name").AsString());
        if (kind.hasAlias) builder.SetValueInt("aliasid", aliasId);
        builder.SetValueInt("showid", showId);
        builder.SetValue("description", args.ChildText("description").AsString());
        database->Insert();
        auto reply = SuccessReply(id);
        server.NotifyChange(kind.change);
        return reply;
    } catch (const std::exception& e) {
        Log("Exception in " + std::string(kind.newName) + ": " + e.what());
        return SuccessReply();
    }
}

TAdminReply UpdateRecord(const TRecordKind& kind, TPServer& server, TXMLPacket& request) {
    TXMLUnicode& args = AdminArguments(request);
    const std::int64_t aliasId = kind.hasAlias ? RequiredChildId(args, "aliasid") : 0;
    const bool byId = args.HasChild("id");
    std::int64_t id = byId ? RequiredDecimal(DecimalChild(args, "id", std::nullopt), "id",
                                             args.ChildText("id").Text())
                           : 0;
    const std::optional<TGUID> guid = byId ? std::nullopt : std::optional(RequiredGUID(args));

    auto database = server.GetConnection();
    if (guid) {
        TResultSet& row = database->Open(
            std::string("SELECT id FROM ") + kind.table + " WHERE guid=$1", {guid->ToString()});
        id = row.Eof() ? 0 : row.AsInt64(0);
    }
    // The files that carry the record's current name.
    if (id != 0) kind.deleteExports(server, id);

    database->StartTransaction();
    TQueryBuilder& builder = database->Builder;
    builder.SetTable(kind.table);
    builder.SetValue("name", args.ChildText("name").AsString());
    if (kind.hasAlias) builder.SetValueInt("aliasid", aliasId);
    builder.SetValue("description", args.ChildText("description").AsString());
    if (guid) {
        builder.AddWhere("guid", guid->ToString());
    } else {
        builder.AddWhereInt("id", id);
    }
    database->Update();
    database->Commit();

    if (const std::int64_t showId = ShowOfRecord(*database, kind, id); showId != 0) {
        server.SyncEngine().QueueShow(*database, showId);
        ExportShow(server, showId);
    }
    server.NotifyChange(kind.change);
    return nullptr;
}

// Deletes in one transaction; on an error rolls back and raises it again (the dispatcher logs
// it), without a notification. The record's show is queued for its peers in either case.
TAdminReply DeleteRecord(const TRecordKind& kind, TPServer& server, TXMLPacket& request) {
    TXMLUnicode& args = AdminArguments(request);
    auto database = server.GetConnection();
    std::int64_t showId = 0;
    std::exception_ptr failure;
    try {
        database->StartTransaction();
        std::int64_t id = 0;
        if (args.HasChild("id")) {
            id = RequiredDecimal(DecimalChild(args, "id", std::nullopt), "id",
                                 args.ChildText("id").Text());
            kind.deleteExports(server, id);
            showId = ShowOfRecord(*database, kind, id);
        } else {
            const TGUID guid = RequiredGUID(args);
            TResultSet& row = database->Open(
                std::string("SELECT id, showid FROM ") + kind.table + " WHERE guid=$1",
                {guid.ToString()});
            if (!row.Eof()) {
                id = row.AsInt64("id");
                showId = row.AsInt64("showid");
                kind.deleteExports(server, id);
            }
        }
        if (id != 0) {
            database->Execute(std::string("DELETE FROM ") + kind.table + " WHERE id=$1",
                              {std::to_string(id)});
        }
        database->Commit();
        server.NotifyChange(kind.change);
    } catch (...) {
        failure = std::current_exception();
        try {
            if (database->InTransaction()) database->Rollback();
        } catch (const std::exception&) {
            // The connection is freed below, which ends the transaction anyway.
        }
    }
    if (failure) {
        try {
            server.SyncEngine().QueueShow(*database, showId);
        } catch (const std::exception&) {
            // The deletion's own error is the one to report.
        }
        std::rethrow_exception(failure);
    }
    server.SyncEngine().QueueShow(*database, showId);
    return nullptr;
}

}  // namespace

TAdminReply HandleGetStyles(TPServer& server, TPClient& client, TXMLPacket& request) {
    const std::string subtype = request.Subtype();
    const std::int64_t showId =
        RequiredDecimal(ParseDecimal(subtype, std::nullopt), "show id", subtype);
    auto database = server.GetConnection();
    // A show the account may not see lists no styles, as a show that does not exist.
    if (TShowVisibility visibility(client, *database); !visibility.MaySee(showId)) {
        return ListReply("styles");
    }
    TResultSet& rows = database->Open("SELECT * FROM styles WHERE showid=$1 ORDER BY id",
                                      {std::to_string(showId)});
    auto reply = ListReply("styles");
    TXMLUnicode& list = reply->Document();
    for (; !rows.Eof(); rows.Next()) AddStyleElement(list, ReadStyleRow(rows));
    return reply;
}

TAdminReply HandleNewStyle(TPServer& server, TPClient&, TXMLPacket& request) {
    return NewRecord(kStyle, server, request);
}
TAdminReply HandleUpdateStyle(TPServer& server, TPClient&, TXMLPacket& request) {
    return UpdateRecord(kStyle, server, request);
}
TAdminReply HandleDeleteStyle(TPServer& server, TPClient&, TXMLPacket& request) {
    return DeleteRecord(kStyle, server, request);
}
TAdminReply HandleNewCategory(TPServer& server, TPClient&, TXMLPacket& request) {
    return NewRecord(kCategory, server, request);
}
TAdminReply HandleUpdateCategory(TPServer& server, TPClient&, TXMLPacket& request) {
    return UpdateRecord(kCategory, server, request);
}
TAdminReply HandleDeleteCategory(TPServer& server, TPClient&, TXMLPacket& request) {
    return DeleteRecord(kCategory, server, request);
}

}  // namespace lm
