/*
 * Turns an account's six rights flags into the login mask, checks a client's required mask against
 * them, and decides show access from two role-id lists. ReadIds runs a one-parameter query and
 * collects its first column as ids. UserRoleIds and ShowAccessRoleIds use it to feed
 * MayAccessShow. The admin flag passes every check.
 */
#include "server/rights.h"

#include <algorithm>
#include <exception>

#include "database/connection.h"

namespace lm {

namespace {

// The key is bound as text to $1. An exception ends the reading and the ids collected so far are
// returned, so a failure yields a short or empty list.
std::vector<std::int64_t> ReadIds(TConnection& connection, const std::string& sql,
                                  std::int64_t key) {
    std::vector<std::int64_t> ids;
    try {
        TResultSet& rows = connection.Open(sql, {std::to_string(key)});
        for (; !rows.Eof(); rows.Next()) ids.push_back(rows.AsInt64(0));
    } catch (const std::exception&) {
        // The rule works with what could be read.
    }
    return ids;
}

}  // namespace

std::int32_t RightsMask(const TRightsFlags& flags) {
    std::int32_t mask = 0;
    if (flags.admin) mask |= kRightAdmin;
    // The read flag supplies the deploy bit and the write flag the publish bit.
    if (flags.read) mask |= kRightDeploy;
    if (flags.write) mask |= kRightPublish;
    if (flags.shows) mask |= kRightShowCreation;
    if (flags.styles) mask |= kRightStyleCreation;
    if (flags.sync) mask |= kRightSync;
    return mask;
}

TRightsCheck CheckRights(const TRightsFlags& flags, std::int64_t required) {
    struct TStep {
        std::uint32_t bit;
        bool held;
        const char* name;
    };
    // Sync is tested before style creation although its bit is higher: the message names the
    // last failure in this order.
    const TStep steps[] = {
        {kRightAdmin, flags.admin, "admin"},
        {kRightDeploy, flags.read, "deploy"},
        {kRightPublish, flags.write, "publish"},
        {kRightShowCreation, flags.shows, "show creation"},
        {kRightSync, flags.sync, "sync"},
        {kRightStyleCreation, flags.styles, "style creation"},
    };
    TRightsCheck result;
    for (const TStep& step : steps) {
        // Every step is tested with no early exit, so a later failure overwrites the message of an
        // earlier one. With required holding the deploy and sync bits and only read held, the
        // message names sync.
        if ((required & step.bit) != 0 && !step.held && !flags.admin) {
            result.ok = false;
            result.message =
                std::string("This account does not have the required ") + step.name + " rights.";
        }
    }
    return result;
}

bool HasAnyRight(const TRightsFlags& flags, std::uint32_t anyOf) {
    if (anyOf == 0 || flags.admin) return true;
    return (static_cast<std::uint32_t>(RightsMask(flags)) & anyOf) != 0;
}

bool MayAccessShow(bool isAdmin, const std::vector<std::int64_t>& userRoleIds,
                   const std::vector<std::int64_t>& showRoleIds) {
    if (isAdmin || showRoleIds.empty()) return true;
    // Each show role is searched linearly in the user's roles, and one match is enough.
    return std::any_of(showRoleIds.begin(), showRoleIds.end(), [&](std::int64_t role) {
        return std::find(userRoleIds.begin(), userRoleIds.end(), role) != userRoleIds.end();
    });
}

std::vector<std::int64_t> UserRoleIds(TConnection& connection, std::int64_t userId) {
    return ReadIds(connection, "SELECT roleid FROM userroles WHERE userid=$1", userId);
}

std::vector<std::int64_t> ShowAccessRoleIds(TConnection& connection, std::int64_t showId) {
    return ReadIds(connection, "SELECT roleid FROM showaccess WHERE showid=$1", showId);
}

}  // namespace lm
