// Reading the arguments of catalogue requests strictly: an id is a plain decimal number, a GUID
// the braced form. A value that does not read takes the command's failure path, so nothing a
// client sends ever reaches a statement other than as a checked, bound value.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/guid.h"

namespace lm {

class TXMLUnicode;

// A decimal 64-bit integer with an optional sign; surrounding white space is ignored. Empty (or
// blank) text gives whenEmpty; anything else that is not such a number, or out of range,
// gives nothing.
std::optional<std::int64_t> ParseDecimal(std::string_view text,
                                         std::optional<std::int64_t> whenEmpty = 0);

// The root's attribute / child value `name` of the request document read as ParseDecimal does.
std::optional<std::int64_t> DecimalAttribute(const TXMLUnicode& request, std::string_view name,
                                             std::optional<std::int64_t> whenEmpty = 0);
std::optional<std::int64_t> DecimalChild(const TXMLUnicode& request, std::string_view name,
                                         std::optional<std::int64_t> whenEmpty = 0);

// The same, raising std::invalid_argument "Invalid <name>: <text>" when the value does not read:
// the dispatcher logs it ("Error in OnXMLPacket: <type>(<message>)") and answers nothing.
std::int64_t RequiredDecimal(std::optional<std::int64_t> value, std::string_view name,
                             std::string_view text);

// The longest single text or attribute value a request may carry.
inline constexpr std::size_t kMaxRequestValueBytes = 1024 * 1024;

// False when the text holds a character XML 1.0 cannot carry: a control character other than
// tab, line feed and carriage return (NUL included), U+FFFE or U+FFFF. Such a text could be
// stored but never sent back in a well-formed reply, and NUL would cut it short on its way to
// the database.
bool IsXmlText(std::string_view text);

// What is wrong with the request document's values, in words naming the element or attribute
// ("value of login holds a character XML cannot carry", "value of note is longer than
// 1048576 bytes"), or nothing when every value is fine. Walks the whole document without
// recursion (documents may nest very deep).
std::optional<std::string> RequestTextProblem(const TXMLUnicode& request);

// The root's attribute `name` as a braced GUID; nothing when it is missing or not one.
std::optional<TGUID> GUIDAttribute(const TXMLUnicode& request, std::string_view name);
std::optional<TGUID> GUIDChild(const TXMLUnicode& request, std::string_view name);

}  // namespace lm
