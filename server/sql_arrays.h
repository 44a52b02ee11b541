// PostgreSQL array literals, so that a list of values travels as one bound parameter
// ($n::text[] / $n::bigint[]) and a statement's text never depends on the values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lm {

// Every element quoted, quotes and backslashes escaped: any text arrives as itself.
inline std::string TextArrayLiteral(const std::vector<std::string>& values) {
    std::string literal = "{";
    for (const std::string& value : values) {
        if (literal.size() > 1) literal += ',';
        literal += '"';
        for (const char c : value) {
            if (c == '"' || c == '\\') literal += '\\';
            literal += c;
        }
        literal += '"';
    }
    return literal + "}";
}

inline std::string Int64ArrayLiteral(const std::vector<std::int64_t>& values) {
    std::string literal = "{";
    for (const std::int64_t value : values) {
        if (literal.size() > 1) literal += ',';
        literal += std::to_string(value);
    }
    return literal + "}";
}

}  // namespace lm
