// Creating, changing and deleting shows through the administration commands "updateshow" and
// "deleteshow" (the account needs the show-creation right). A show's fields travel whole: a
// change sends the show's current values with the changed ones replaced.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/catalogue_lookup.h"
#include "client/lmps_session.h"

namespace lm {

// The fields to set; unset ones keep the show's value (empty for a new show).
struct TShowChanges {
    std::optional<std::string> name;
    std::optional<std::string> client;
    std::optional<std::string> season;
    std::optional<std::string> description;
    std::optional<std::string> airDate;  // "yyyy-mm-dd[ hh:mm[:ss]]" or "yyyy-mm-ddThh:mm:ssZ"
};

// An air date as the packets carry it ("dd-mm-yyyy hh:nn:ss"); an empty text is the zero date
// that stands for none. Nothing when the text is no such date.
std::optional<std::string> PacketAirDate(std::string_view text);

// Creates a show called changes.name with the other fields; `created` gets its id and name.
// A name the server already has is a failure with the server's reason.
[[nodiscard]] TOutcome CreateShow(TLmpsSession& session, const TShowChanges& changes,
                                  TShowRef& created);
// Changes the show's fields named in changes; the other fields keep their values.
[[nodiscard]] TOutcome ChangeShow(TLmpsSession& session, const TShowRef& show,
                                  const TShowChanges& changes);
// Deletes the show with its projects and revisions.
[[nodiscard]] TOutcome DeleteShow(TLmpsSession& session, const TShowRef& show);

}  // namespace lm
