// Show settings and show access: creating or updating a show, deleting it, and replacing its
// access list. A changed or deleted show is queued for its peer servers and its export files
// follow its name.
#include <exception>
#include <stdexcept>
#include <string>

#include "database/connection.h"
#include "foundation/log_file.h"
#include "foundation/xml_unicode.h"
#include "server/admin_commands.h"
#include "server/export_hooks.h"
#include "server/p_client.h"
#include "server/p_server.h"
#include "server/replies.h"
#include "server/request_args.h"
#include "server/sync_engine.h"

namespace lm {

namespace {

constexpr const char* kUniqueShowName = "unique_shows_name";

// True when the error is the database refusing a second show of the same name.
bool IsDuplicateShowName(const std::exception& error) {
    if (const auto* database = dynamic_cast<const EDatabaseError*>(&error)) {
        if (database->Constraint() == kUniqueShowName) return true;
    }
    return std::string(error.what()).find(kUniqueShowName) != std::string::npos;
}

}  // namespace

TAdminReply HandleUpdateShow(TPServer& server, TPClient& client, TXMLPacket& request) {
    TXMLUnicode& args = AdminArguments(request);
    const std::string idText = args.ChildText("id").AsString();
    const std::string name = args.ChildText("name").AsString();
    const auto requestedId = DecimalChild(args, "id");

    std::unique_ptr<TConnection> database;
    std::int64_t showId = 0;
    try {
        if (!requestedId) throw std::invalid_argument("Invalid id: " + idText);
        database = server.GetConnection();
        database->StartTransaction();
        TQueryBuilder& builder = database->Builder;
        builder.SetTable("shows");
        builder.SetValue("name", name);
        for (const char* column : {"client", "description", "note"}) {
            builder.SetValue(column, args.ChildText(column).AsString());
        }
        builder.SetValueDate("airdate", args.ChildText("airdate").AsDateTime());
        builder.SetValueBool("enforceairdate", args.ChildText("enforceairdate").AsBoolean(false));
        builder.SetValue("season", args.ChildText("season").AsString());
        if (*requestedId == 0) {
            builder.SetValue("guid", TGUID::New().ToString());
            builder.SetValue("createdby", client.UserGUID().ToString());
        }
        showId = InsertOrUpdate(*database, *requestedId, "shows_id_seq");
        // The export still sees the old name: the change is not committed yet.
        DeleteShowExports(server, showId);
        database->Commit();
    } catch (const std::exception& e) {
        Log("Exception in UpdateShow: " + std::string(e.what()));
        const std::string duplicate = IsDuplicateShowName(e) ? " - Show name already exists" : "";
        return ErrorReply("Failed creating/updating show \"" + name + "\" (ID:" + idText + ")" +
                          duplicate);
    }

    auto reply = SuccessReply(showId);
    server.SyncEngine().QueueShow(*database, showId);
    server.NotifyChange("show");
    ExportShow(server, showId);
    return reply;
}

TAdminReply HandleDeleteShow(TPServer& server, TPClient&, TXMLPacket& request) {
    TXMLUnicode& args = AdminArguments(request);
    const std::string idText(args.Attribute("id").Value());

    TAdminReply reply;
    try {
        const std::int64_t showId =
            RequiredDecimal(ParseDecimal(idText, std::nullopt), "id", idText);
        DeleteShowExports(server, showId);
        auto database = server.GetConnection();
        database->StartTransaction();
        database->Execute("DELETE FROM shows WHERE id=$1", {std::to_string(showId)});
        database->Commit();
        reply = SuccessReply();
        server.SyncEngine().QueueShow(*database, showId);
        server.NotifyChange("show");
    } catch (const std::exception&) {
        reply = ErrorReply("Failed deleting show ID: " + idText);
    }
    // The show's revisions went with it: their contents may be unused now.
    server.TriggerPurge();
    return reply;
}

TAdminReply HandleUpdateShowAccess(TPServer& server, TPClient&, TXMLPacket& request) {
    TXMLUnicode& args = AdminArguments(request);
    const std::string showIdText = args.ChildText("showid").AsString();

    std::int64_t showId = 0;
    try {
        showId = RequiredDecimal(DecimalChild(args, "showid"), "showid", showIdText);
        // Without the element nothing changes; an empty element opens the show to everybody.
        const auto roles = ChildIdList(args, "accessgroups");
        auto database = server.GetConnection();
        database->StartTransaction();
        if (showId != 0 && roles) {
            ReplaceLinks(*database, "showaccess", "showid", showId, "roleid", *roles);
        }
        database->Commit();
    } catch (const std::exception& e) {
        Log("Exception in UpdateShowAccess: " + std::string(e.what()));
        return ErrorReply("Failed updating access for show ID: " + showIdText);
    }
    auto reply = SuccessReply(showId);
    server.NotifyChange("show");
    return reply;
}

}  // namespace lm
