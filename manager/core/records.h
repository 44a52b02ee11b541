// The records the manager keeps of what the server sends: roles, users, shows with their
// categories, styles and revisions, sync servers and groups, and the server's own information.
// Plain values: a record that refers to another holds its id, never a pointer, so a list that a
// reply rebuilds never leaves a dangling reference in an open dialog or another list.
//
// The Read* functions turn a list reply into records. Missing numbers read as 0, missing flags
// as false (a sync server's `enabled` as true), missing texts as empty. Thread-safe (pure).
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/date_time.h"
#include "messaging/rights_mask.h"

namespace lm {

class TXMLPacket;
class TXMLElement;

struct TUserRole {
    std::int64_t id = 0;
    QString name;
    QString description;
    bool read = false;   // shown as Deploy
    bool write = false;  // shown as Publish
    bool admin = false;
    bool styles = false;
    bool shows = false;
    bool sync = false;
};

struct TUser {
    std::int64_t id = 0;
    QString name;
    QString login;
    QString department;
    QString description;
    QString email;
    QString phone;
    QString passwordDigest;       // only set by the user dialog for sending
    QList<std::int64_t> roleIds;  // in the order the server or the dialog gave them
};

struct TCategory {
    std::int64_t id = 0;
    QString guid;
    QString name;
    std::int64_t showId = 0;
};

struct TStyle {
    std::int64_t id = 0;
    QString guid;
    QString name;
    std::int64_t aliasId = 0;  // 0 for a style, else the style this one is an alias of
    std::int64_t showId = 0;
};

struct TRevision {
    std::int64_t id = 0;
    QString guid;
    QString fileName;
    QString author;
    std::int32_t revision = 0;
    std::int64_t totalSize = 0;
    std::int32_t totalFiles = 0;
    QDateTime airDate;
    QString projectName;
    QDateTime created;
    QString note;
    QString description;
    QString projectGuid;
};

struct TShow {
    std::int64_t id = 0;
    QString name;
    QString description;
    QDateTime lastRev;
    QDateTime airDate;
    bool enforceAirDate = false;
    QString season;
    QDateTime created;
    QString note;
    QString guid;
    std::int32_t revisions = 0;
    QString client;
    std::vector<TStyle> styles;
    std::vector<TCategory> categories;
    QList<std::int64_t> accessRoleIds;  // the authorised roles, in list order
};

struct TSyncGroup {
    std::int64_t id = 0;
    QString guid;
    QString name;
    QString description;
};

struct TSyncServer {
    std::int64_t id = 0;
    QString name;
    QString description;
    QString host;
    std::int32_t port = 8181;
    QString passwordDigest;  // only set by the sync server dialog for sending
    QString login;
    bool enabled = true;
};

struct TServerInfo {
    QString name;
    QString guid;
    QString description;
    QString location;
    std::int32_t schemaVersion = 0;
    QString version;
    std::int32_t protocolVersion = 0;
    QString uid;
};

// One revision file of the revision details view ("getprojectrev").
struct TRevisionFile {
    std::int64_t id = 0;
    QString name;
    QString path;
    std::int64_t size = 0;
    std::int32_t type = 0;
};

// One sync server's state in the sync status view ("getsyncstatus").
struct TSyncStatus {
    std::int64_t serverId = 0;
    QString serverName;
    QString state;
    std::int32_t queuedShows = 0;
    QDateTime lastRun;
    QString lastResult;
    std::int64_t lastBytes = 0;  // sent on the wire by the last run
    std::int64_t lastFiles = 0;  // contents the last run streamed
    bool enabled = true;
    std::int64_t retryInMs = 0;  // while waiting: time to the next attempt
    std::int32_t failures = 0;   // while waiting: failed runs in a row
    QStringList queuedShowNames;
};

// The state column of the sync status view: "waiting (retry in 4 s, 2 failed runs)".
QString SyncStateText(const TSyncStatus& status);

// True when the rights hold `bit`; the administration right stands in for every right.
inline bool HasRight(std::uint32_t rights, std::uint32_t bit) {
    return (rights & kRightAdmin) != 0 || (rights & bit) != 0;
}

QString ToQString(std::string_view text);
std::string ToStd(const QString& text);
QDateTime ToQDateTime(const TDateTime& value);
TDateTime FromQDateTime(const QDateTime& value);

std::vector<TUserRole> ReadRoles(const TXMLPacket& reply);
std::vector<TUser> ReadUsers(const TXMLPacket& reply);
std::vector<TShow> ReadShows(const TXMLPacket& reply);
std::vector<TRevision> ReadRevisions(const TXMLPacket& reply);
// Servers of "syncservers" (description in `description`) and "groupsyncsrvs" (in `desc`).
std::vector<TSyncServer> ReadSyncServers(const TXMLPacket& reply);
std::vector<TSyncGroup> ReadSyncGroups(const TXMLPacket& reply);
// Shows of "syncedshows": id, name, desc, season, airdate, enforceairdate.
std::vector<TShow> ReadSyncedShows(const TXMLPacket& reply);
std::vector<TRevisionFile> ReadRevisionFiles(const TXMLPacket& reply);
std::vector<TSyncStatus> ReadSyncStatus(const TXMLPacket& reply);
TServerInfo ReadServerInfo(const TXMLPacket& packet);

// "New Category 1", "New Category 2", ...: the first base + " " + n that no name in the list
// has (exact comparison).
template <typename TList>
QString UniqueName(const TList& list, const QString& base) {
    for (int n = 1;; ++n) {
        const QString candidate = base + " " + QString::number(n);
        bool used = false;
        for (const auto& record : list) used = used || record.name == candidate;
        if (!used) return candidate;
    }
}

// A revision file's type as the details show it: 1 "project", 0 "file", others their number.
QString FileTypeText(std::int32_t type);

// A byte count as the revision list shows it: 1536 -> "1.5 KB", 1023 -> "1023 B".
QString SizeText(std::int64_t bytes);

}  // namespace lm
