/*
 * Converts node value texts to integers, booleans, dates and GUIDs, and formats booleans and
 * floats, always falling back to the caller's default instead of failing. Signed parsing tries
 * decimal or "$"-prefixed hexadecimal first, then bare hexadecimal. The node methods store a
 * string in its allocator's resource, look up the first attribute or child by name, and implement
 * the writer hooks, where a CDATA node writes its text raw and an element writes it escaped.
 */
#include "foundation/xml_node.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include "foundation/xml_entities.h"

namespace lm {
namespace xml_value {
namespace {

// Digits in base 16 of at most `bits` bits; the value is taken as two's complement of that
// width (so "$FFFFFFFF" is -1 for 32 bits).
std::optional<std::uint64_t> ParseHexDigits(std::string_view s, int bits) {
    // At most bits/4 digits (8 for 32 bits, 16 for 64) are accepted, so the shifts below lose no
    // bits; no sign or prefix is accepted here.
    if (s.empty() || s.size() > size_t(bits / 4)) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        const int d = HexDigitValue(c);
        if (d < 0) return std::nullopt;
        v = (v << 4) | std::uint64_t(d);
    }
    return v;
}

// Optional sign, then decimal digits or "$" and hexadecimal digits, within [min, max].
template <typename T>
std::optional<T> ParseSigned(std::string_view s, bool allowHexPrefix) {
    bool negative = false;
    // One sign is taken, and it applies to the "$" form too, where "-$1" gives -1 by two's
    // complement.
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    constexpr int kBits = int(sizeof(T) * 8);
    if (allowHexPrefix && !s.empty() && s[0] == '$') {
        const auto v = ParseHexDigits(s.substr(1), kBits);
        if (!v) return std::nullopt;
        using U = std::make_unsigned_t<T>;
        const U u = negative ? U(0) - U(*v) : U(*v);
        return T(u);
    }
    if (s.empty()) return std::nullopt;
    using U = std::make_unsigned_t<T>;
    // A negative value may reach one past max, so "-2147483648" is accepted for 32 bits while
    // "2147483648" is not.
    const U limit =
        negative ? U(std::numeric_limits<T>::max()) + 1 : U(std::numeric_limits<T>::max());
    U v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const U d = U(c - '0');
        // Rejects before v * 10 + d could exceed limit. For 32 bits, v = 214748364 with d = 8
        // gives (2147483647 - 8) / 10 = 214748363, so it fails; d = 7 passes and yields
        // 2147483647.
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    // Negating in the unsigned type turns max + 1 into min without signed overflow.
    return negative ? T(U(0) - v) : T(v);
}

template <typename T>
T ToSigned(std::string_view text, T def) {
    const std::string_view s = TrimWhite(text);
    if (const auto v = ParseSigned<T>(s, true)) return *v;
    // Decimal is tried first, so "10" is ten, never sixteen; "FFFFFFFF" has no decimal reading and
    // becomes -1 for 32 bits.
    if (const auto v = ParseHexDigits(s, int(sizeof(T) * 8))) return T(std::make_unsigned_t<T>(*v));
    return def;
}

}  // namespace

std::int32_t ToInteger(std::string_view text, std::int32_t def) {
    return ToSigned<std::int32_t>(text, def);
}

std::int64_t ToInt64(std::string_view text, std::int64_t def) {
    return ToSigned<std::int64_t>(text, def);
}

std::uint32_t ToUInt32(std::string_view text, std::uint32_t def) {
    // No "$" form and no hexadecimal retry; the value is cut to its low 32 bits, so "-1" gives
    // 0xFFFFFFFF and "4294967296" gives 0.
    const auto v = ParseSigned<std::int64_t>(TrimWhite(text), false);
    return v ? std::uint32_t(std::uint64_t(*v)) : def;
}

bool ToBoolean(std::string_view text, bool def) {
    // The text is not trimmed: " 1" and "true" both give false.
    return text.empty() ? def : text == "1";
}

TDateTime ToDateTime(std::string_view text, const TDateTime& def) {
    const auto t = ParseDateTime(text);
    return t ? *t : def;
}

TGUID ToGUID(std::string_view text, const std::optional<TGUID>& def) {
    if (const auto g = ParseGUID(text)) return *g;
    return def ? *def : TGUID{};
}

std::string FromBoolean(bool value) {
    return value ? "1" : "0";
}

std::string FromFloat(double value) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    char buf[40];
    // Fifteen significant digits, sign, point and a signed exponent of up to three digits fit in
    // the 40 bytes.
    std::snprintf(buf, sizeof buf, "%.15G", value);
    // "%G" writes the exponent as "E+20" / "E-07"; the value texts use "E20" / "E-7".
    std::string s(buf);
    const size_t e = s.find('E');
    if (e != std::string::npos) {
        size_t i = e + 1;
        std::string exp;
        if (s[i] == '-') exp += '-';
        if (s[i] == '+' || s[i] == '-') ++i;
        while (i + 1 < s.size() && s[i] == '0') ++i;
        exp += s.substr(i);
        s = s.substr(0, e + 1) + exp;
    }
    return s;
}

}  // namespace xml_value

std::string TXMLText::AsString(std::string_view def) const {
    // Any byte above U+0020 counts as content, and the result is then the whole text, untrimmed; a
    // blank-only or empty text gives def.
    for (char c : m_text)
        if (static_cast<unsigned char>(c) > ' ') return std::string(m_text);
    return std::string(def);
}

TXMLString::TXMLString(std::string_view text, TXMLAllocator alloc)
    : m_data(""), m_size(text.size()) {
    // Empty text keeps the literal "" with no owner, so the destructor frees nothing. Otherwise
    // exactly size bytes, with no terminator, come from the allocator's resource, which must
    // outlive this string.
    if (text.empty()) return;
    m_owner = alloc.resource();
    char* data = static_cast<char*>(m_owner->allocate(text.size(), 1));
    std::memcpy(data, text.data(), text.size());
    m_data = data;
}

std::string TXMLAttribute::AsString(std::string_view def) const {
    // Unlike TXMLText::AsString, a blank-only value is returned as it is; only an empty one gives
    // def.
    return std::string(m_value.View().empty() ? def : m_value.View());
}

const TXMLAttribute* TXMLElement::FindAttribute(std::string_view name) const {
    // Linear scan in document order; with duplicate names, the first one wins.
    for (const TXMLAttribute* a = m_firstAttribute; a != nullptr; a = a->m_next)
        if (a->Name() == name) return a;
    return nullptr;
}

TXMLElement* TXMLElement::FindChild(std::string_view name) const {
    for (TXMLElement* e = m_firstChild; e != nullptr; e = e->m_nextSibling)
        if (e->Name() == name) return e;
    return nullptr;
}

bool TXMLElement::WriteTextContent(std::string& out) const {
    if (m_text.Empty()) return false;
    AppendEscaped(out, m_text.Text());
    return true;
}

bool TXMLElement::WriteLeafEnd(std::string& out) const {
    if (m_text.Empty()) return false;
    out += '>';
    // The text is escaped here, whereas a CDATA node writes its text raw.
    AppendEscaped(out, m_text.Text());
    out += "</";
    out += Name();
    out += '>';
    return true;
}

TCDATAElement::TCDATAElement(TXMLUnicode* document, std::string_view text, TXMLElement* parent,
                             TXMLAllocator alloc)
    : TXMLElement(document, TXMLString::TStored{"#CDATA"}, parent, alloc) {
    Text().SetText(text);
}

bool TCDATAElement::WriteTextContent(std::string& out) const {
    // A CDATA node writes its whole section as its text content, so both hooks return true even
    // when the text is empty.
    return WriteLeafEnd(out);
}

bool TCDATAElement::WriteLeafEnd(std::string& out) const {
    out += "<![CDATA[";
    out += Text().Text();
    out += "]]>";
    return true;
}

}  // namespace lm
