// TShowVisibility: the show access rule for the account of one request. An account with the
// admin right sees every show; any other account a show whose access list is empty or names one
// of the account's roles. The account's roles and each show's access list are read once per
// request, on the request's own connection.
//
// The catalogue commands apply it to every show they list or address: a show the account may
// not see is answered exactly as a show that does not exist.
//
// Reading uses the connection's shared result set: call it only between reading the rows of
// other statements, never while iterating them. Errors while reading are ignored (the ids read
// so far are used). Thread safety: none; one request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace lm {

class TConnection;
class TPClient;

class TShowVisibility final {
public:
    TShowVisibility(const TPClient& client, TConnection& connection);

    // True when the account may see the show.
    bool MaySee(std::int64_t showId);
    // True when the account may read the stored content: some revision of a show it may see
    // holds it. A content no revision holds yet is only for the admin.
    bool MayReadContent(std::int64_t hashId);
    // The show's access list (role ids; empty: open to everybody).
    const std::vector<std::int64_t>& AccessList(std::int64_t showId);

private:
    const bool m_admin;
    const std::int64_t m_userId;
    TConnection& m_connection;
    std::optional<std::vector<std::int64_t>> m_userRoles;
    std::map<std::int64_t, std::vector<std::int64_t>> m_accessLists;
};

}  // namespace lm
