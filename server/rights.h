// Rights of an account: six flags granted through roles, the rights mask the login reply
// carries, the check a client's required rights go through, and the show access rule of the
// show list. Pure functions over values, plus the two look-ups of the access rule.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messaging/rights_mask.h"

namespace lm {

class TConnection;

// The rights a connection holds: each the OR over the roles of the logged-in account.
struct TRightsFlags {
    bool read = false;
    bool write = false;
    bool admin = false;
    bool styles = false;
    bool shows = false;
    bool sync = false;

    bool operator==(const TRightsFlags&) const = default;
};

// The sum of the bits of the rights held.
std::int32_t RightsMask(const TRightsFlags& flags);

struct TRightsCheck {
    bool ok = true;
    // "This account does not have the required <name> rights." naming the last failing right
    // in the order admin, deploy, publish, show creation, sync, style creation; empty when ok.
    std::string message;
};

// Checks the required mask (unknown bits ignored, 0 always passes); admin stands in for every
// other right.
TRightsCheck CheckRights(const TRightsFlags& flags, std::int64_t required);

// True when the flags hold at least one right of anyOf (admin holds them all); 0 needs none.
bool HasAnyRight(const TRightsFlags& flags, std::uint32_t anyOf);

// The show access rule: an admin sees every show; anybody else a show whose access list is
// empty or shares a role with the account.
bool MayAccessShow(bool isAdmin, const std::vector<std::int64_t>& userRoleIds,
                   const std::vector<std::int64_t>& showRoleIds);

// The role ids of a user / of a show's access list, read afresh. An error ends the reading
// quietly: the ids read so far are returned.
std::vector<std::int64_t> UserRoleIds(TConnection& connection, std::int64_t userId);
std::vector<std::int64_t> ShowAccessRoleIds(TConnection& connection, std::int64_t showId);

}  // namespace lm
