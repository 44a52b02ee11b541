/*
 * Builds and sends the administration packets that create, change and delete shows, and turns each
 * server reply into a TOutcome. Create and change first lay the requested changes over a TShowRef
 * (empty for a new show, the current values for a change). They convert the air date from the
 * user's form to the packet form, then send the whole field set in one updateshow packet. Delete
 * sends only the id. AdminAnswer folds a missing reply, a non-success reply and the returned id
 * into one result.
 */
#include "client/show_editing.h"

#include <cstdio>

#include "foundation/date_time.h"

namespace lm {

namespace {

// The server's answer to an administration command: a success reply, or the reason of an
// error reply (its subtype) or of a refusal.
TOutcome AdminAnswer(TLmpsSession& session, std::unique_ptr<TXMLPacket> request,
                     std::int64_t* result = nullptr) {
    TOutcome outcome;
    const auto reply = AnswerTo(session, std::move(request), outcome);
    // AnswerTo has already put the reason for the missing reply into outcome.
    if (!reply) return outcome;
    if (reply->Type() != "success") {
        // A refusal without a subtype still gets a non-empty reason.
        const std::string reason = reply->Subtype().empty() ? "refused" : reply->Subtype();
        return {TExitCode::kFailure, reason};
    }
    // A result that does not parse as an id leaves 0, which CreateShow treats as a failure.
    if (result != nullptr) *result = ParseId(RootChild(*reply, "result")).value_or(0);
    return {};
}

// "yyyy-mm-dd", then optionally " hh:mm[:ss]" or "Thh:mm[:ss]" with an optional "Z".
std::optional<TDateTime> ParseUserDate(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char separator = 0;
    int used = 0;
    const std::string copy(text);
    // Each %n records the characters consumed so far, so used ends at the last part that matched.
    // A bare 10-character date gives 3 fields and used 10. Adding " hh:mm" gives 6 fields and used
    // 16, and ":ss" gives 7 fields and used 19.
    const int fields = std::sscanf(copy.c_str(), "%4d-%2d-%2d%n%c%2d:%2d%n:%2d%n", &year, &month,
                                   &day, &used, &separator, &hour, &minute, &used, &second, &used);
    // Four or five fields mean a separator without a full hh:mm. A separator other than a space or
    // T is rejected too.
    if (fields < 3 || (fields > 3 && fields < 6) ||
        (fields >= 4 && separator != ' ' && separator != 'T')) {
        return std::nullopt;
    }
    // Whatever follows the last matched part must be empty or a single Z, so any trailing text
    // rejects the date.
    std::string_view rest = std::string_view(copy).substr(static_cast<std::size_t>(used));
    if (rest == "Z") rest = {};
    if (!rest.empty()) return std::nullopt;
    // Reorders into day-month-year with zero time parts where none were given, matching the packet
    // form the header describes.
    char packet[32];
    std::snprintf(packet, sizeof packet, "%02d-%02d-%04d %02d:%02d:%02d", day, month, year, hour,
                  minute, second);
    return ParseDateTime(packet);
}

// The updateshow request for show id (0: a new one) with these field values.
std::unique_ptr<TXMLPacket> UpdateShowRequest(std::int64_t id, const TShowRef& values) {
    auto request = NewPacket("updateshow");
    TXMLUnicode& document = request->Document();
    document.AddInt64("id", id);
    document.AddValue("name", values.name);
    document.AddValue("client", values.client);
    document.AddValue("description", values.description);
    document.AddValue("note", values.note);
    document.AddValue("airdate", values.airDate);
    document.AddBoolean("enforceairdate", values.enforceAirDate);
    document.AddValue("season", values.season);
    return request;
}

// The values with the changes applied; false (with the outcome) on a bad air date.
bool Apply(const TShowChanges& changes, TShowRef& values, TOutcome& outcome) {
    // Unset optionals leave their field as it was; note and enforceAirDate are never touched here.
    if (changes.name) values.name = *changes.name;
    if (changes.client) values.client = *changes.client;
    if (changes.season) values.season = *changes.season;
    if (changes.description) values.description = *changes.description;
    if (changes.airDate) {
        const auto date = PacketAirDate(*changes.airDate);
        if (!date) {
            outcome = {
                TExitCode::kUsage,
                "--air-date must be YYYY-MM-DD or YYYY-MM-DD HH:MM[:SS]: " + *changes.airDate};
            return false;
        }
        values.airDate = *date;
    }
    return true;
}

}  // namespace

std::optional<std::string> PacketAirDate(std::string_view text) {
    // An empty text formats a default-constructed TDateTime, the zero date that stands for no air
    // date.
    if (text.empty()) return FormatDateTime(TDateTime{});
    const auto date = ParseUserDate(text);
    if (!date) return std::nullopt;
    return FormatDateTime(*date);
}

TOutcome CreateShow(TLmpsSession& session, const TShowChanges& changes, TShowRef& created) {
    TShowRef values;
    TOutcome outcome;
    if (!Apply(changes, values, outcome)) return outcome;
    // Checked after Apply, so the name can only come from the changes.
    if (values.name.empty()) return {TExitCode::kUsage, "a show needs a name"};
    std::int64_t id = 0;
    outcome = AdminAnswer(session, UpdateShowRequest(0, values), &id);
    if (!outcome.ok()) return outcome;
    // Zero is also what AdminAnswer leaves for an unparsable id, and id 0 in updateshow means a
    // new show, so it cannot identify this one.
    if (id <= 0) return {TExitCode::kFailure, "the server gave the new show no id"};
    // created is written only after full success.
    created = values;
    created.id = id;
    return {};
}

TOutcome ChangeShow(TLmpsSession& session, const TShowRef& show, const TShowChanges& changes) {
    TShowRef values = show;
    TOutcome outcome;
    if (!Apply(changes, values, outcome)) return outcome;
    // Every field is sent, the unchanged ones included.
    return AdminAnswer(session, UpdateShowRequest(show.id, values));
}

TOutcome DeleteShow(TLmpsSession& session, const TShowRef& show) {
    auto request = NewPacket("deleteshow");
    // Here the id travels as an attribute, not as the child element that updateshow uses.
    request->Document().AddAttributeInt64("id", show.id);
    return AdminAnswer(session, std::move(request));
}

}  // namespace lm
