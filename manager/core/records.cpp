/*
 * Converts between Qt and library text and date types, turns list replies into records, and
 * formats values for the views. Each Read* function walks the direct children of the reply's root
 * that carry one element name and builds one record per element through small field readers. A
 * field reader looks up a named child and falls back to empty text, 0 or a given flag default when
 * that child is absent. The only state kept between calls is the one shared empty text that stands
 * in for a missing child.
 */
#include "manager/core/records.h"

#include <QLocale>
#include <cmath>

#include "foundation/xml_node.h"
#include "messaging/xml_packet.h"

namespace lm {

QString ToQString(std::string_view text) {
    // The length is passed explicitly, so the view need not be null-terminated; only its size
    // bytes are decoded.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ToStd(const QString& text) {
    return text.toUtf8().toStdString();
}

QDateTime ToQDateTime(const TDateTime& value) {
    // A zero library value maps to a default-constructed, invalid QDateTime rather than to a real
    // date.
    if (value.IsZero()) return {};
    return QDateTime(QDate(value.year, value.month, value.day),
                     QTime(value.hour, value.minute, value.second, value.millisecond));
}

TDateTime FromQDateTime(const QDateTime& value) {
    TDateTime out;
    // An invalid QDateTime gives the default TDateTime, the counterpart of ToQDateTime's zero
    // case.
    if (!value.isValid()) return out;
    const QDate date = value.date();
    const QTime time = value.time();
    out.year = date.year();
    out.month = date.month();
    out.day = date.day();
    out.hour = time.hour();
    out.minute = time.minute();
    out.second = time.second();
    return out;
}

namespace {

const TXMLText& Child(const TXMLElement& element, std::string_view name) {
    // A missing child yields a reference to this single shared empty text. Callers therefore never
    // see null, and the returned reference stays valid after the call.
    static const TXMLText kEmpty;
    const TXMLElement* child = element.FindChild(name);
    return child != nullptr ? child->Text() : kEmpty;
}

QString Text(const TXMLElement& element, std::string_view name) {
    return ToQString(Child(element, name).Text());
}

std::int64_t Int64(const TXMLElement& element, std::string_view name) {
    // Passes 0 as the fallback value, as Int32 does below; a missing child is read through the
    // shared empty text.
    return Child(element, name).AsInt64(0);
}

std::int32_t Int32(const TXMLElement& element, std::string_view name) {
    return Child(element, name).AsInteger(0);
}

bool Flag(const TXMLElement& element, std::string_view name, bool def = false) {
    // Unlike the other readers, this checks for the child itself, so a missing child returns def
    // without parsing anything. ReadSyncServers and ReadSyncStatus pass true here.
    const TXMLElement* child = element.FindChild(name);
    return child != nullptr ? child->Text().AsBoolean(def) : def;
}

QDateTime Date(const TXMLElement& element, std::string_view name) {
    return ToQDateTime(Child(element, name).AsDateTime());
}

// Calls read(element) for every element called `name` directly below `parent`.
template <typename TRead>
void ForEach(const TXMLElement* parent, std::string_view name, TRead read) {
    // A null parent, such as a list element that is absent, runs no iteration. Only direct
    // children are visited, never deeper descendants.
    for (const TXMLElement* e = parent ? parent->FirstChild() : nullptr; e; e = e->NextSibling()) {
        if (e->Name() == name) read(*e);
    }
}

QList<std::int64_t> Ids(const TXMLElement& element, std::string_view listName) {
    QList<std::int64_t> ids;
    // Collects each `id` child of the named list element in document order. A missing list gives
    // an empty list, and duplicate ids are kept.
    ForEach(element.FindChild(listName), "id",
            [&](const TXMLElement& id) { ids.append(id.Text().AsInt64(0)); });
    return ids;
}

template <typename TRecord, typename TRead>
std::vector<TRecord> ReadList(const TXMLPacket& reply, std::string_view name, TRead read) {
    std::vector<TRecord> records;
    // A reply without a root element yields an empty vector, because ForEach treats a null parent
    // as having no children.
    ForEach(reply.Document().Root(), name,
            [&](const TXMLElement& e) { records.push_back(read(e)); });
    return records;
}

}  // namespace

std::vector<TUserRole> ReadRoles(const TXMLPacket& reply) {
    return ReadList<TUserRole>(reply, "role", [](const TXMLElement& e) {
        TUserRole role;
        role.id = Int64(e, "id");
        role.name = Text(e, "name");
        role.description = Text(e, "description");
        role.read = Flag(e, "read");
        role.write = Flag(e, "write");
        role.admin = Flag(e, "admin");
        role.styles = Flag(e, "styles");
        role.shows = Flag(e, "shows");
        role.sync = Flag(e, "sync");
        return role;
    });
}

std::vector<TUser> ReadUsers(const TXMLPacket& reply) {
    return ReadList<TUser>(reply, "user", [](const TXMLElement& e) {
        TUser user;
        user.id = Int64(e, "id");
        user.name = Text(e, "name");
        user.login = Text(e, "login");
        user.description = Text(e, "description");
        user.department = Text(e, "department");
        user.email = Text(e, "email");
        user.phone = Text(e, "phone");
        user.roleIds = Ids(e, "roles");
        return user;
    });
}

std::vector<TShow> ReadShows(const TXMLPacket& reply) {
    return ReadList<TShow>(reply, "show", [](const TXMLElement& e) {
        TShow show;
        // The id is read first because every category and style below copies it as its showId.
        show.id = Int64(e, "id");
        show.name = Text(e, "name");
        show.description = Text(e, "desc");
        show.lastRev = Date(e, "lastrev");
        show.airDate = Date(e, "airdate");
        show.enforceAirDate = Flag(e, "enforceairdate");
        show.season = Text(e, "season");
        show.created = Date(e, "created");
        show.note = Text(e, "note");
        show.guid = Text(e, "guid");
        show.revisions = Int32(e, "revisions");
        show.client = Text(e, "client");
        show.accessRoleIds = Ids(e, "accessgroups");
        ForEach(e.FindChild("categories"), "category", [&](const TXMLElement& c) {
            // The brace order follows TCategory's fields: id, guid, name, showId.
            show.categories.push_back({Int64(c, "id"), Text(c, "guid"), Text(c, "name"), show.id});
        });
        ForEach(e.FindChild("styles"), "style", [&](const TXMLElement& s) {
            // The brace order follows TStyle's fields. A missing `aliasid` reads as 0, which marks
            // a plain style.
            show.styles.push_back(
                {Int64(s, "id"), Text(s, "guid"), Text(s, "name"), Int64(s, "aliasid"), show.id});
        });
        return show;
    });
}

std::vector<TShow> ReadSyncedShows(const TXMLPacket& reply) {
    // Only the fields a synced-show element carries are read. Everything else keeps its default:
    // for example, guid stays empty and revisions stays 0.
    return ReadList<TShow>(reply, "show", [](const TXMLElement& e) {
        TShow show;
        show.id = Int64(e, "id");
        show.name = Text(e, "name");
        show.description = Text(e, "desc");
        show.season = Text(e, "season");
        show.airDate = Date(e, "airdate");
        show.enforceAirDate = Flag(e, "enforceairdate");
        return show;
    });
}

std::vector<TRevision> ReadRevisions(const TXMLPacket& reply) {
    return ReadList<TRevision>(reply, "revision", [](const TXMLElement& e) {
        TRevision revision;
        revision.id = Int64(e, "id");
        revision.guid = Text(e, "guid");
        revision.fileName = Text(e, "filename");
        revision.author = Text(e, "author");
        revision.revision = Int32(e, "revision");
        revision.totalSize = Int64(e, "totalsize");
        revision.totalFiles = Int32(e, "totalfiles");
        revision.airDate = Date(e, "airdate");
        revision.projectName = Text(e, "projectname");
        revision.created = Date(e, "created");
        revision.note = Text(e, "note");
        revision.description = Text(e, "description");
        revision.projectGuid = Text(e, "projectguid");
        return revision;
    });
}

std::vector<TSyncServer> ReadSyncServers(const TXMLPacket& reply) {
    return ReadList<TSyncServer>(reply, "server", [](const TXMLElement& e) {
        TSyncServer server;
        server.id = Int64(e, "id");
        server.name = Text(e, "name");
        // This tests whether the child exists, not whether it is empty, so an empty `description`
        // element wins over a filled `desc`.
        server.description =
            e.FindChild("description") != nullptr ? Text(e, "description") : Text(e, "desc");
        server.host = Text(e, "host");
        server.port = Int32(e, "port");
        server.login = Text(e, "login");
        // A missing `enabled` reads as true, the same as TSyncServer's own default.
        server.enabled = Flag(e, "enabled", true);
        return server;
    });
}

std::vector<TSyncGroup> ReadSyncGroups(const TXMLPacket& reply) {
    return ReadList<TSyncGroup>(reply, "group", [](const TXMLElement& e) {
        // The brace order follows TSyncGroup's fields: id, guid, name, description.
        return TSyncGroup{Int64(e, "id"), Text(e, "guid"), Text(e, "name"), Text(e, "description")};
    });
}

std::vector<TRevisionFile> ReadRevisionFiles(const TXMLPacket& reply) {
    return ReadList<TRevisionFile>(reply, "file", [](const TXMLElement& e) {
        // The brace order follows TRevisionFile's fields: id, name, path, size, type.
        return TRevisionFile{Int64(e, "id"), Text(e, "name"), Text(e, "path"), Int64(e, "size"),
                             Int32(e, "type")};
    });
}

std::vector<TSyncStatus> ReadSyncStatus(const TXMLPacket& reply) {
    return ReadList<TSyncStatus>(reply, "server", [](const TXMLElement& e) {
        TSyncStatus status;
        status.serverId = Int64(e, "id");
        status.serverName = Text(e, "name");
        status.state = Text(e, "state");
        status.queuedShows = Int32(e, "queued");
        status.lastRun = Date(e, "lastrun");
        status.lastResult = Text(e, "lastresult");
        status.lastBytes = Int64(e, "lastbytes");
        status.lastFiles = Int64(e, "lastfiles");
        // As for sync servers, a missing `enabled` reads as true here.
        status.enabled = Flag(e, "enabled", true);
        status.retryInMs = Int64(e, "retryinms");
        status.failures = Int32(e, "failures");
        // Names are appended in document order. queuedShows comes from its own `queued` child and
        // is not derived from this list.
        ForEach(e.FindChild("queuedshows"), "show",
                [&](const TXMLElement& show) { status.queuedShowNames << Text(show, "name"); });
        return status;
    });
}

TServerInfo ReadServerInfo(const TXMLPacket& packet) {
    TServerInfo info;
    const TXMLElement* root = packet.Document().Root();
    // Without a root element the info stays at its defaults: empty texts and both versions 0.
    if (root == nullptr) return info;
    info.name = Text(*root, "name");
    info.guid = Text(*root, "guid");
    info.description = Text(*root, "description");
    info.location = Text(*root, "location");
    info.schemaVersion = Int32(*root, "schemaversion");
    info.version = Text(*root, "version");
    info.protocolVersion = Int32(*root, "protocolversion");
    info.uid = Text(*root, "uid");
    return info;
}

QString SyncStateText(const TSyncStatus& status) {
    QString text = status.state;
    // Only the "waiting" state gets the retry detail, and milliseconds round up to whole seconds.
    // For example, 3001 ms gives (3001 + 999) / 1000 = 4, 3000 gives 3 and 0 gives 0. A single
    // failure reads "1 failed run)"; any other count uses the plural.
    if (status.state == "waiting") {
        text += " (retry in " + QString::number((status.retryInMs + 999) / 1000) + " s, " +
                QString::number(status.failures) +
                (status.failures == 1 ? " failed run)" : " failed runs)");
    }
    // This is appended for every state, after any waiting detail, e.g. "waiting (retry in 4 s, 2
    // failed runs), disabled".
    if (!status.enabled) text += ", disabled";
    return text;
}

QString FileTypeText(std::int32_t type) {
    if (type == 1) return "project";
    if (type == 0) return "file";
    return QString::number(type);
}

QString SizeText(std::int64_t bytes) {
    static const char* const kUnits[] = {" B", " KB", " MB", " GB", " TB"};
    // Negative counts are clamped to 0, so they print as "0 B".
    double value = static_cast<double>(bytes < 0 ? 0 : bytes);
    int unit = 0;
    // Divides by 1024 until the value is below 1024 or TB, the last unit, is reached. For example,
    // 1536 stops at 1.5 with unit 1, and 5 * 1024^4 stops at 5 with unit 4.
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    QLocale locale = QLocale::system();
    // The system locale supplies the decimal mark; group separators are turned off, so 1023 prints
    // as "1023 B" with no separator.
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    // Four significant digits in 'g' form give "1.5 KB" or "1023 B". Only in TB can the value
    // reach 10000; four digits would then switch to exponent form, so 12 digits are used and, for
    // example, 16384 TB prints in full.
    return locale.toString(value, 'g', unit == 4 && value >= 10000 ? 12 : 4) + kUnits[unit];
}

}  // namespace lm
