/*
 * Turns the show, project and revision that a command line names into catalogue records, by
 * sending list packets through the session and scanning the root elements of each answer. Every
 * lookup goes through ForEachElement: it builds a request and passes a callback that keeps the
 * first match. A failed request's outcome is then returned unchanged, before "nothing matched"
 * becomes a kFailure outcome. Results come back through out-parameters, which FindRevision writes
 * before it knows whether the lookup succeeds.
 */
#include "client/catalogue_lookup.h"

#include <charconv>
#include <functional>

namespace lm {

namespace {

// A missing, malformed or non-positive child gives 0, which never equals an id accepted by
// ParseId, so such an element matches no requested id.
std::int64_t ChildId(const TXMLElement& element, std::string_view name) {
    return ParseId(ChildText(element, name)).value_or(0);
}

// Sends the request; calls each for every root child called element. A refusal or a missing
// answer is the outcome.
TOutcome ForEachElement(TLmpsSession& session, std::unique_ptr<TXMLPacket> request,
                        std::string_view element,
                        const std::function<void(const TXMLElement&)>& each) {
    TOutcome outcome;
    const auto reply = AnswerTo(session, std::move(request), outcome);
    if (reply) {
        for (const TXMLElement* e : RootElements(*reply, element)) each(*e);
    }
    return outcome;
}

// Only the braces are checked: "{x}" counts as a GUID, while "{}" (size 2) does not.
bool IsGuidText(std::string_view text) {
    return text.size() > 2 && text.front() == '{' && text.back() == '}';
}

TRevisionRef RevisionOf(const TXMLElement& element) {
    TRevisionRef revision;
    revision.id = ChildId(element, "id");
    revision.guid = ChildText(element, "guid");
    revision.number = static_cast<std::int32_t>(ChildId(element, "revision"));
    return revision;
}

}  // namespace

// from_chars accepts a leading '-' but rejects '+' and spaces; the end check rejects "12a", the
// range check rejects "0" and "-5", and a value past int64 sets ec.
std::optional<std::int64_t> ParseId(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

TOutcome FindShow(TLmpsSession& session, const std::string& operand, TShowRef& show) {
    const auto id = ParseId(operand);
    const bool byGuid = IsGuidText(operand);
    // A name is searched for; an id or a GUID is found among all visible shows.
    const std::string words = id || byGuid ? std::string() : operand;
    bool found = false;
    const TOutcome outcome =
        ForEachElement(session, NewPacket("getshows", words), "show", [&](const TXMLElement& e) {
            TShowRef candidate{ChildId(e, "id"),
                               ChildText(e, "guid"),
                               ChildText(e, "name"),
                               ChildText(e, "client"),
                               ChildText(e, "season"),
                               ChildText(e, "desc"),
                               ChildText(e, "note"),
                               ChildText(e, "airdate"),
                               ChildText(e, "enforceairdate") == "1",
                               ChildText(e, "revisions"),
                               ChildText(e, "lastrev")};
            // An id takes precedence over a GUID, then the exact name: operand "12" finds show 12,
            // never a show named "12".
            const bool match = id       ? candidate.id == *id
                               : byGuid ? candidate.guid == operand
                                        : candidate.name == operand;
            // Only the first match is kept, so when two shows share a name the earlier one in the
            // answer wins.
            if (match && !found) {
                show = std::move(candidate);
                found = true;
            }
        });
    if (!outcome.ok()) return outcome;
    if (!found)
        return {TExitCode::kFailure, (id || byGuid ? "no show " : "no show named ") + operand};
    return {};
}

TOutcome FindProjectGuid(TLmpsSession& session, const TShowRef& show, const std::string& name,
                         std::string& guid) {
    auto request = NewPacket("getrevisions");
    request->Document().AddAttribute("showguid", show.guid);
    // Cleared first so that when no revision matches, guid ends up empty with an ok outcome rather
    // than holding the caller's old value.
    guid.clear();
    return ForEachElement(session, std::move(request), "revision", [&](const TXMLElement& e) {
        if (guid.empty() && ChildText(e, "projectname") == name) guid = ChildText(e, "projectguid");
    });
}

TOutcome FindRevision(TLmpsSession& session, const std::string& operand, bool wantGuid,
                      TRevisionRef& revision) {
    bool found = false;
    if (IsGuidText(operand)) {
        auto request = NewPacket("getrevision");
        request->Document().AddAttribute("guid", operand);
        const TOutcome outcome =
            ForEachElement(session, std::move(request), "revision", [&](const TXMLElement& e) {
                revision = RevisionOf(e);
                // Each element overwrites revision, so the last element in the answer decides; one
                // with no positive id counts as not found.
                found = revision.id > 0;
            });
        if (!outcome.ok()) return outcome;
        if (!found) return {TExitCode::kFailure, "no completed revision " + operand};
        return {};
    }
    const auto id = ParseId(operand);
    if (!id) return {TExitCode::kUsage, "REVISION must be a revision id or {GUID}: " + operand};
    // Without wantGuid the id is taken as is, with no request: guid stays empty and number 0.
    revision = {*id, {}, 0};
    if (!wantGuid) return {};
    // One getshows request, then one getrevisions request per show until the id is found or a
    // request fails; with 30 shows that is up to 31 requests.
    std::vector<std::int64_t> shows;
    TOutcome outcome =
        ForEachElement(session, NewPacket("getshows"), "show",
                       [&](const TXMLElement& e) { shows.push_back(ChildId(e, "id")); });
    for (std::size_t i = 0; outcome.ok() && !found && i < shows.size(); ++i) {
        auto request = NewPacket("getrevisions");
        request->Document().AddAttributeInt64("showid", shows[i]);
        outcome =
            ForEachElement(session, std::move(request), "revision", [&](const TXMLElement& e) {
                if (!found && ChildId(e, "id") == *id) {
                    revision = RevisionOf(e);
                    found = true;
                }
            });
    }
    if (!outcome.ok()) return outcome;
    if (!found) return {TExitCode::kFailure, "no completed revision " + operand};
    return {};
}

}  // namespace lm
