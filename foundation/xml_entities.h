// Character references and escaping of XML texts and attribute values, and the small text
// helpers the XML code shares.
#pragma once

#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

namespace lm {

// The character of a named reference: the 252 named character references of HTML 4.01 plus
// "apos", case-sensitive. Nothing for an unknown name. Thread-safe.
std::optional<char32_t> LookupEntity(std::string_view name);

// The text without leading and trailing characters at or below U+0020 (blanks and controls).
std::string_view TrimWhite(std::string_view text);

// The value of a hexadecimal digit (either case), -1 for any other character.
int HexDigitValue(char c);

// Appends the code point as UTF-8 (the caller passes a valid scalar value).
void AppendUtf8(std::string& out, char32_t codePoint);
void AppendUtf8(std::pmr::string& out, char32_t codePoint);

// Appends text with its references decoded. A reference runs from "&" to the next ";":
// "&#ddd;" and "&#xhh;" give that character (U+0001..U+10FFFF, no surrogates); a known name
// gives its character; anything else (unknown names, "&;", digits that do not convert, a
// value out of range) is copied unchanged. When another "&" comes before the ";", the text up
// to that "&" is copied unchanged and scanning restarts there; a "&" without a following ";"
// is copied unchanged. Text without "&" is copied as one block.
void AppendDecoded(std::string& out, std::string_view text);
void AppendDecoded(std::pmr::string& out, std::string_view text);

// Appends text with & > < " ' written as &amp; &gt; &lt; &quot; &apos;, and each character
// XML 1.0 cannot carry (a control character other than tab, line feed and carriage return;
// U+FFFE; U+FFFF) as U+FFFD. Nothing else changes.
void AppendEscaped(std::string& out, std::string_view text);

}  // namespace lm
