/*
 * Decodes and encodes single-byte code pages by table lookup. Each code page is a TCodePage record
 * holding its class name, encoding name and 256-entry table, and each codec reads its record
 * through m_page. Decoding maps one byte to one UTF-16 unit through the table. Encoding searches
 * the table for the unit, with a shortcut for ASCII, and throws when the unit is absent.
 */
#include "foundation/single_byte_codec.h"

#include <algorithm>

#include "foundation/code_page_tables.h"
#include "foundation/utf8_codec.h"

namespace lm {

namespace cp = code_pages;
// Only this record sets undefinedBytesAreErrors, so US-ASCII is the only page whose undefined
// bytes raise an error instead of decoding to kUndefined.
const TCodePage kUSASCIIPage{"TUSASCIICodec", "US-ASCII", cp::kUSASCII, true};
const TCodePage kISO8859_1Page{"TISO8859_1Codec", "ISO-8859-1", cp::kISO8859_1, false};
const TCodePage kISO8859_2Page{"TISO8859_2Codec", "ISO-8859-2", cp::kISO8859_2, false};
const TCodePage kISO8859_3Page{"TISO8859_3Codec", "ISO-8859-3", cp::kISO8859_3, false};
const TCodePage kISO8859_4Page{"TISO8859_4Codec", "ISO-8859-4", cp::kISO8859_4, false};
const TCodePage kISO8859_5Page{"TISO8859_5Codec", "ISO-8859-5", cp::kISO8859_5, false};
const TCodePage kISO8859_6Page{"TISO8859_6Codec", "ISO-8859-6", cp::kISO8859_6, false};
const TCodePage kISO8859_7Page{"TISO8859_7Codec", "ISO-8859-7", cp::kISO8859_7, false};
const TCodePage kISO8859_8Page{"TISO8859_8Codec", "ISO-8859-8", cp::kISO8859_8, false};
const TCodePage kISO8859_9Page{"TISO8859_9Codec", "ISO-8859-9", cp::kISO8859_9, false};
const TCodePage kISO8859_10Page{"TISO8859_10Codec", "ISO-8859-10", cp::kISO8859_10, false};
const TCodePage kISO8859_13Page{"TISO8859_13Codec", "ISO-8859-13", cp::kISO8859_13, false};
const TCodePage kISO8859_14Page{"TISO8859_14Codec", "ISO-8859-14", cp::kISO8859_14, false};
const TCodePage kISO8859_15Page{"TISO8859_15Codec", "ISO-8859-15", cp::kISO8859_15, false};
const TCodePage kKOI8_RPage{"TKOI8_RCodec", "KOI8-R", cp::kKOI8_R, false};
const TCodePage kMacLatin2Page{"TMacLatin2Codec", "MacLatin2", cp::kMacLatin2, false};
const TCodePage kMacRomanPage{"TMacRomanCodec", "MacRoman", cp::kMacRoman, false};
const TCodePage kMacCyrillicPage{"TMacCyrillicCodec", "MacCyrillic", cp::kMacCyrillic, false};
const TCodePage kIBM037Page{"TIBM037Codec", "IBM037", cp::kIBM037, false};
const TCodePage kWindows1250Page{"TWindows1250Codec", "windows-1250", cp::kWindows1250, false};
const TCodePage kWindows1251Page{"TWindows1251Codec", "windows-1251", cp::kWindows1251, false};
const TCodePage kWindows1252Page{"TWindows1252Codec", "windows-1252", cp::kWindows1252, false};
const TCodePage kEBCDIC_USPage{"TEBCDIC_USCodec", "EBCDIC-US", cp::kEBCDIC_US, false};

namespace {
constexpr char16_t kUndefined = 0xFFFD;
}

char16_t TCustomSingleByteCodec::ByteToChar(std::uint8_t byte) const {
    // Any byte indexes the table directly, because a uint8_t is always below 256.
    const char16_t unit = m_page.table[byte];
    if (unit == kUndefined && m_page.undefinedBytesAreErrors) RaiseInvalid();
    return unit;
}

std::uint8_t TCustomSingleByteCodec::CharToByte(char16_t unit) const {
    // The shortcut holds only where the page maps the unit to itself. For a page whose low half
    // differs, the check fails and the full search below runs.
    if (unit < 0x80 && m_page.table[unit] == unit) return static_cast<std::uint8_t>(unit);
    // kUndefined is never searched, so an undefined table slot is never chosen as the encoding of
    // U+FFFD, and U+FFFD always throws.
    if (unit != kUndefined) {
        const char16_t* end = m_page.table + 256;
        const char16_t* found = std::find(m_page.table, end, unit);
        // std::find returns the first match, so when two bytes decode to the same unit, the lower
        // byte is used for encoding.
        if (found != end) return static_cast<std::uint8_t>(found - m_page.table);
    }
    throw EUnicodeCodecException("Unicode code point $" + HexText(unit) + " has no equivalent in " +
                                 EncodingName());
}

std::uint8_t TCustomSingleByteCodec::CodePointToByte(char32_t codePoint) const {
    // Units above U+FFFF cannot be in a char16_t table, so they are rejected before the search.
    if (codePoint > 0xFFFF) {
        throw EUnicodeCodecException("$" + HexText(codePoint) + " is not a valid " +
                                     EncodingName() + " code point");
    }
    return CharToByte(static_cast<char16_t>(codePoint));
}

void TCustomSingleByteCodec::Decode(const std::uint8_t* bytes, std::size_t count,
                                    std::size_t& produced, std::size_t& consumed,
                                    std::size_t outCapacity, char16_t* out, bool) {
    // One byte always yields one unit, so the count is cut to the output capacity and consumed
    // equals produced. For 10 bytes and a capacity of 4, the first 4 are decoded and the caller
    // resumes at byte 4.
    const std::size_t n = std::min(count, outCapacity);
    for (std::size_t i = 0; i < n; ++i) out[i] = ByteToChar(bytes[i]);
    produced = n;
    consumed = n;
}

std::size_t TCustomSingleByteCodec::DecodeUtf8(const std::uint8_t* bytes, std::size_t count,
                                               std::string& out, bool) {
    // No byte depends on its neighbours, so every byte is decoded and all of count is reported
    // consumed.
    for (std::size_t i = 0; i < count; ++i) AppendUtf8(out, ByteToChar(bytes[i]));
    return count;
}

void TCustomSingleByteCodec::EncodeChar(char32_t codePoint, std::string& out) {
    out.push_back(static_cast<char>(CodePointToByte(codePoint)));
}

std::size_t TCustomSingleByteCodec::DecodeChar(const std::uint8_t* bytes, std::size_t, bool,
                                               char32_t& codePoint) {
    // A character is always exactly one byte long.
    codePoint = ByteToChar(bytes[0]);
    return 1;
}

}  // namespace lm
