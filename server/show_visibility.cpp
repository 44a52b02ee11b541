#include "server/show_visibility.h"

#include "server/p_client.h"
#include "server/rights.h"

namespace lm {

TShowVisibility::TShowVisibility(const TPClient& client, TConnection& connection)
    : m_admin(client.Rights().admin), m_userId(client.UserId()), m_connection(connection) {}

bool TShowVisibility::MaySee(std::int64_t showId) {
    if (m_admin) return true;
    if (!m_userRoles) m_userRoles = UserRoleIds(m_connection, m_userId);
    return MayAccessShow(false, *m_userRoles, AccessList(showId));
}

const std::vector<std::int64_t>& TShowVisibility::AccessList(std::int64_t showId) {
    auto found = m_accessLists.find(showId);
    if (found == m_accessLists.end()) {
        found = m_accessLists.emplace(showId, ShowAccessRoleIds(m_connection, showId)).first;
    }
    return found->second;
}

}  // namespace lm
