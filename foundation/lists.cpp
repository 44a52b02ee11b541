/*
 * Supplies the out-of-line parts of the list classes: the error raiser, the case-insensitive UTF-8
 * comparison that sorts the string lists, and the key order of TInt64List. The comparison decodes
 * each text one code point at a time with NextCodePoint, folds each code point with Fold, and
 * stops at the first difference.
 */
#include "foundation/lists.h"

#include <locale.h>
#include <wctype.h>

namespace lm {
namespace {

// Reads the code point at text[pos] and advances pos. A byte that does not start a valid
// UTF-8 sequence stands for itself, above every code point, so that the order stays total.
std::uint32_t NextCodePoint(std::string_view text, size_t& pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::uint32_t lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    // Leads C0 and C1 (overlong forms) and continuation bytes start no sequence, and the bounds
    // check rejects a sequence cut off by the end of the text. Example: C3 A9 gives (0x03 << 6) |
    // 0x29 = 0xE9.
    const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : 0;
    if (extra == 0 || lead > 0xF4 || pos + size_t(extra) >= text.size()) {
        ++pos;
        return 0x110000 + lead;
    }
    std::uint32_t cp = lead & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) {
        const std::uint32_t b = byte(pos + size_t(i));
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0x110000 + lead;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    pos += size_t(extra) + 1;
    return cp;
}

std::uint32_t Fold(std::uint32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    if (cp >= 0x110000) return cp;
    // The locale is created once; if it cannot be created, non-ASCII code points compare unfolded.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    return utf8 ? std::uint32_t(::towlower_l(wint_t(cp), utf8)) : cp;
}

}  // namespace

void ListError(std::string_view message, std::int64_t value) {
    std::string text(message);
    const size_t at = text.find("%d");
    if (at != std::string::npos) text.replace(at, 2, std::to_string(value));
    throw EListError(text);
}

int CompareTextNoCase(std::string_view a, std::string_view b) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const std::uint32_t ca = Fold(NextCodePoint(a, i));
        const std::uint32_t cb = Fold(NextCodePoint(b, j));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    // When one text is a prefix of the other, the shorter one sorts first.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

TInt64List::TInt64List()
    : TFastList([](const TInt64Item& a, const TInt64Item& b) {
          // Compares with < and > instead of subtracting, since a 64-bit difference can overflow
          // and would not fit the int result.
          return a.key < b.key ? -1 : a.key > b.key ? 1 : 0;
      }) {}

}  // namespace lm
