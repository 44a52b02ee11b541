// Lists of records as plain text or JSON. A record is a list of (field, value) pairs; a value
// marked numeric is written without quotes in JSON, one marked as a date (a packet's
// "dd-mm-yyyy hh:nn:ss", which the server gives in UTC) as ISO 8601 UTC, or null when the
// date is absent. Plain text shows every value as the server sent it.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace lm {

struct TField {
    std::string name;
    std::string value;
    bool numeric = false;
    bool date = false;
};
using TRecord = std::vector<TField>;

// The text as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);

// A packet date as a JSON value: "yyyy-mm-ddThh:nn:ssZ", null for an empty text or the zero
// date 30-12-1899 00:00:00 that stands for none; any other text stays a string as it is.
std::string JsonDate(std::string_view packetText);

// JSON: an array of objects. Plain: one line per record, values separated by tabs.
void WriteRecords(std::ostream& out, const std::vector<TRecord>& records, bool json);

}  // namespace lm
