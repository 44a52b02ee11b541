// Lists of records as plain text or JSON. A record is a list of (field, value) pairs; a value
// marked numeric is written without quotes in JSON.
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
};
using TRecord = std::vector<TField>;

// The text as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);

// JSON: an array of objects. Plain: one line per record, values separated by tabs.
void WriteRecords(std::ostream& out, const std::vector<TRecord>& records, bool json);

}  // namespace lm
