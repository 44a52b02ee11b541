// The show and style records as the catalogue replies carry them: the row read into memory and
// the one writer of each element, shared by every command that sends one ("getshows",
// "getrevinfo", "getstyles"). The revision element has its own pair (revision_element.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/date_time.h"

namespace lm {

class TResultSet;
class TXMLUnicode;

struct TShowRow {
    std::int64_t id = 0;
    std::string name;
    std::string client;
    std::string description;
    std::string note;
    TDateTime airdate;
    bool enforceAirdate = false;
    TDateTime created;
    std::string season;
    std::string guid;  // braced
    std::int32_t revisions = 0;
    TDateTime lastRev;
};

struct TStyleRow {
    std::int64_t id = 0;
    std::string guid;  // braced
    std::string name;
    std::int64_t aliasId = 0;
    std::int64_t showId = 0;
    std::string description;
};

// The current row of a `shows` result (all its columns under their own names).
TShowRow ReadShowRow(const TResultSet& row);
// The current row of a `styles` result; `prefix` is put before each column name, for
// statements that select the style's columns beside others ("s" reads sid, sguid, ...).
TStyleRow ReadStyleRow(const TResultSet& row, std::string_view prefix = {});

// Opens the element `show` at the cursor and writes id, name, client, desc, note, airdate,
// enforceairdate, created, season, guid, revisions, lastrev into it. The cursor is left on the
// new element, so that the caller may add lists to it; the caller closes it with SelectParent.
void OpenShowElement(TXMLUnicode& document, const TShowRow& show);

// Appends the element `style` with id, guid, name, aliasid, showid, description to the cursor
// element; the cursor stays where it was.
void AddStyleElement(TXMLUnicode& document, const TStyleRow& style);

}  // namespace lm
