/*
 * Turns lists of records into output text. JsonString escapes any text as a JSON string literal,
 * JsonDate turns a packet date into an ISO 8601 string or null, and WriteRecords writes either
 * tab-separated lines or a JSON array of objects built from both. A field marked numeric is
 * written bare only when IsPlainNumber accepts its text.
 */
#include "client/record_output.h"

#include <cstdio>

#include "foundation/date_time.h"

namespace lm {

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x7F up pass unchanged, so UTF-8 text keeps its bytes; only bytes below 0x20
        // need an escape.
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                    out += escaped;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

namespace {

// Only a plain decimal integer is written bare: anything else from the server stays a string.
// An integer or a decimal fraction such as "-12" or "0.25": valid JSON as it stands.
bool IsPlainNumber(std::string_view text) {
    // A single leading minus is allowed; "-" alone leaves an empty whole part and is rejected.
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    // Without a point the fraction counts as "0" so an integer passes. "0.25" splits into "0" and
    // "25" and passes; "12." and ".5" each leave an empty part and fail, as does "1e5".
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view("0") : text.substr(point + 1);
    const auto digits = [](std::string_view part) {
        if (part.empty()) return false;
        for (const char c : part) {
            if (c < '0' || c > '9') return false;
        }
        return true;
    };
    return digits(whole) && digits(fraction);
}

}  // namespace

std::string JsonDate(std::string_view packetText) {
    if (packetText.empty()) return "null";
    const auto parsed = ParseDateTime(packetText);
    // Text that does not parse is kept as a quoted string rather than dropped.
    if (!parsed) return JsonString(packetText);
    if (parsed->IsZero()) return "null";
    // The quoted result is 22 characters, well within 32.
    char text[32];
    std::snprintf(text, sizeof text, "\"%04d-%02d-%02dT%02d:%02d:%02dZ\"", parsed->year,
                  parsed->month, parsed->day, parsed->hour, parsed->minute, parsed->second);
    return text;
}

void WriteRecords(std::ostream& out, const std::vector<TRecord>& records, bool json) {
    if (!json) {
        for (const TRecord& record : records) {
            for (std::size_t i = 0; i < record.size(); ++i) {
                if (i > 0) out << '\t';
                out << record[i].value;
            }
            out << '\n';
        }
        return;
    }
    out << '[';
    for (std::size_t r = 0; r < records.size(); ++r) {
        // Each object after the first starts on a new line indented by one space.
        out << (r > 0 ? ",\n " : "") << '{';
        for (std::size_t i = 0; i < records[r].size(); ++i) {
            const TField& field = records[r][i];
            if (i > 0) out << ", ";
            out << JsonString(field.name) << ": ";
            const bool bare = field.numeric && IsPlainNumber(field.value);
            // The date flag is checked first, so a field marked both date and numeric is written
            // as a date.
            out << (field.date ? JsonDate(field.value)
                    : bare     ? field.value
                               : JsonString(field.value));
        }
        out << '}';
    }
    out << "]\n";
}

}  // namespace lm
