// The sync families of commands: the administration of sync groups, sync servers, their members
// and shows (admin right; sync_commands.cpp, with "getsyncstatus"), and the commands a pushing
// peer sends (sync right; sync_peer_commands.cpp).
#pragma once

#include <span>

#include "server/command_table.h"

namespace lm {

// The newest completed revision of each pair of category and style of the show whose GUID is
// $1: columns guid (project), prid, prguid, filename, revision, created, cguid, sguid (NULL for
// a revision without category or style).
inline constexpr const char* kNewestRevisionsOfShow =
    "SELECT DISTINCT ON (c.guid, st.guid) p.guid, pr.id prid, pr.guid prguid, pr.filename, "
    "pr.revision, pr.created, c.guid cguid, st.guid sguid "
    "FROM projects p, shows s, projectrevs pr "
    "LEFT JOIN categories c ON c.id=pr.categoryid LEFT JOIN styles st ON st.id=pr.styleid "
    "WHERE pr.projectid=p.id AND p.showid=s.id AND pr.completed=TRUE AND s.guid=$1 "
    "ORDER BY c.guid, st.guid, pr.id DESC";

std::span<const TCommandBinding> SyncAdminCommandHandlers();
std::span<const TCommandBinding> SyncPeerCommandHandlers();

}  // namespace lm
