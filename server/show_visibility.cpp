/*
 * Answers, for one request, whether the account may see a show or read stored content, caching the
 * user's roles and each show's access list so each is read at most once per object. MayReadContent
 * finds the shows whose revisions hold a content and passes each of them through MaySee.
 */
#include "server/show_visibility.h"

#include <string>

#include "database/connection.h"
#include "server/p_client.h"
#include "server/rights.h"

namespace lm {

TShowVisibility::TShowVisibility(const TPClient& client, TConnection& connection)
    : m_admin(client.Rights().admin), m_userId(client.UserId()), m_connection(connection) {}

bool TShowVisibility::MaySee(std::int64_t showId) {
    if (m_admin) return true;
    // The roles are loaded on the first non-admin check and reused afterwards.
    if (!m_userRoles) m_userRoles = UserRoleIds(m_connection, m_userId);
    return MayAccessShow(false, *m_userRoles, AccessList(showId));
}

bool TShowVisibility::MayReadContent(std::int64_t hashId) {
    if (m_admin) return true;
    std::vector<std::int64_t> shows;
    try {
        TResultSet& rows = m_connection.Open(
            "SELECT DISTINCT projects.showid FROM projectrevfiles "
            "JOIN projectrevs ON projectrevs.id=projectrevfiles.projectrevid "
            "JOIN projects ON projects.id=projectrevs.projectid "
            "WHERE projectrevfiles.hashid=$1::bigint AND projects.showid IS NOT NULL",
            {std::to_string(hashId)});
        for (; !rows.Eof(); rows.Next()) shows.push_back(rows.AsInt64(0));
    } catch (const EDatabaseError&) {
        // A database error denies access rather than granting it.
        return false;
    }
    for (const std::int64_t show : shows) {
        if (MaySee(show)) return true;
    }
    return false;
}

const std::vector<std::int64_t>& TShowVisibility::AccessList(std::int64_t showId) {
    auto found = m_accessLists.find(showId);
    if (found == m_accessLists.end()) {
        found = m_accessLists.emplace(showId, ShowAccessRoleIds(m_connection, showId)).first;
    }
    return found->second;
}

}  // namespace lm
