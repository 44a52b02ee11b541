// Finding the show, project and revision that a command line names, through the list commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/lmps_session.h"

namespace lm {

// A positive decimal id, nothing else.
std::optional<std::int64_t> ParseId(std::string_view text);

// A show as "getshows" lists it; dates are the packet's texts.
struct TShowRef {
    std::int64_t id = 0;
    std::string guid;
    std::string name;
    std::string client;
    std::string season;
    std::string description;
    std::string note;
    std::string airDate;
    bool enforceAirDate = false;
    std::string revisions;
    std::string lastRevision;
};

// The show that operand names: its id, its {GUID}, or exactly its name. A show the account may
// not see is not found, like a missing one.
[[nodiscard]] TOutcome FindShow(TLmpsSession& session, const std::string& operand, TShowRef& show);

// The GUID of the show's project called name (from its completed revisions); empty when the
// show has no completed revision of that project.
[[nodiscard]] TOutcome FindProjectGuid(TLmpsSession& session, const TShowRef& show,
                                       const std::string& name, std::string& guid);

struct TRevisionRef {
    std::int64_t id = 0;
    std::string guid;
    std::int32_t number = 0;  // the revision number within its project
};

// The completed revision that operand names: its id or its {GUID}. With wantGuid, an id is
// looked up among the revisions of the visible shows to find its GUID and number.
[[nodiscard]] TOutcome FindRevision(TLmpsSession& session, const std::string& operand,
                                    bool wantGuid, TRevisionRef& revision);

}  // namespace lm
