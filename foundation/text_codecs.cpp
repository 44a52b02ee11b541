/*
 * Maps encoding names to codec classes through a static table, recognises byte-order marks, and
 * detects an XML document's encoding from its first bytes and its declaration. DetectEncoding
 * first asks DetectCodec for a mark. Failing that, it guesses UTF-16 byte order from a zero byte
 * next to a blank or '<'. It then decodes at most 4096 bytes with the guessed codec and passes the
 * text to DeclaredEncoding, whose value CodecClassForName resolves. The conversion helpers create
 * a fresh codec instance per call from the class's factory, so no codec state carries over between
 * calls.
 */
#include "foundation/text_codecs.h"

#include <algorithm>
#include <optional>

#include "foundation/single_byte_codec.h"
#include "foundation/unicode_codec.h"
#include "foundation/utf16_codec.h"
#include "foundation/utf8_codec.h"

namespace lm {
namespace {

// The name table: every name that selects a codec class, first match wins.
struct TNameRow {
    // Called only when one of the row's names matches; the address of the class it returns is what
    // callers compare.
    const TCodecClass& (*codecClass)();
    const char* names;  // separated by '|'
};

// Order matters: CodecClassForName scans rows top to bottom and the names in a row left to right.
// "UTF-16" sits in the big-endian row, which DetectEncoding relies on when it keeps a
// little-endian guess.
const TNameRow kNameTable[] = {
    {&TUSASCIICodec::Class,
     "ASCII|US-ASCII|us|ANSI_X3.4-1968|ANSI_X3.4-1986|iso-ir-6|ISO_646.irv:1991|ISO_646.irv|"
     "ISO_646|ISO-646|ISO646|ISO646-US|IBM367|cp367|csASCII|IBM891|IBM903"},
    {&TISO8859_1Codec::Class,
     "ISO-8859-1|ISO_8859-1:1987|ISO_8859-1|iso-ir-100|latin1|l1|IBM819|cp819"},
    {&TISO8859_2Codec::Class, "ISO-8859-2|ISO_8859-2:1987|ISO_8859-2|iso-ir-101|latin2|l2"},
    {&TISO8859_3Codec::Class, "ISO-8859-3|ISO_8859-3:1988|ISO_8859-3|iso-ir-109|latin3|l3"},
    {&TISO8859_4Codec::Class, "ISO-8859-4|ISO_8859-4:1988|ISO_8859-4|iso-ir-110|latin4|l4"},
    {&TISO8859_5Codec::Class, "ISO-8859-5|ISO_8859-5:1988|ISO_8859-5|iso-ir-144|cyrillic"},
    {&TISO8859_6Codec::Class,
     "ISO-8859-6|ISO_8859-6:1987|ISO_8859-6|iso-ir-127|ECMA-114|ASMO-708|arabic"},
    {&TISO8859_7Codec::Class,
     "ISO-8859-7|ISO_8859-7:1987|ISO_8859-7|iso-ir-126|ELOT_928|ECMA-118|greek|greek8"},
    {&TISO8859_8Codec::Class, "ISO-8859-8|ISO_8859-8:1988|ISO_8859-8|iso-ir-138|hebrew"},
    {&TISO8859_9Codec::Class, "ISO-8859-9|ISO_8859-9:1989|ISO_8859-9|iso-ir-148|latin5|l5"},
    {&TISO8859_10Codec::Class, "ISO-8859-10|ISO_8859-10:1992|ISO_8859-10|iso-ir-157|latin6|l6"},
    {&TISO8859_13Codec::Class, "ISO-8859-13|ISO_8859-13|latin7|l7"},
    {&TISO8859_14Codec::Class,
     "ISO-8859-14|ISO_8859-14:1998|ISO_8859-14|iso-ir-199|latin8|l8|iso-celtic"},
    {&TISO8859_15Codec::Class, "ISO-8859-15|ISO_8859-15|latin9|l9|latin0|l0"},
    {&TKOI8_RCodec::Class, "KOI8-R"},
    {&TMacLatin2Codec::Class, "MacLatin2|Mac|Macintosh"},
    {&TMacRomanCodec::Class, "MacRoman"},
    {&TMacCyrillicCodec::Class, "MacCyrillic"},
    // Code page 037's own names; IBM437, cp437 and DOSLatinUS name the DOS code page 437,
    // which no codec here implements, so they select nothing.
    {&TIBM037Codec::Class,
     "IBM037|cp037|ebcdic-cp-us|ebcdic-cp-ca|ebcdic-cp-wt|ebcdic-cp-nl|csIBM037"},
    {&TWindows1250Codec::Class, "windows-1250|cp1250|WinLatin2"},
    {&TWindows1251Codec::Class, "windows-1251|cp1251|WinCyrillic"},
    {&TWindows1252Codec::Class, "windows-1252|cp1252|WinLatin1"},
    {&TEBCDIC_USCodec::Class, "ebcdic-us|ebcdic"},
    {&TUTF8Codec::Class, "UTF-8|utf8"},
    {&TUTF16BECodec::Class, "UTF-16BE|UTF-16|utf16"},
    {&TUTF16LECodec::Class, "UTF-16LE|utf16le"},
};

char AsciiLower(char c) {
    // Only ASCII letters fold, e.g. 'L' (76) plus 32 gives 'l' (108); bytes of multi-byte UTF-8
    // sequences compare exactly.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    // The size test comes first because three-iterator std::equal reads as many characters of b as
    // a has; it is what stops "utf8" from matching the start of a longer name.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return AsciiLower(x) == AsciiLower(y);
           });
}

// The four XML blank characters; used to skip space around comments, after "<?xml" and around '='.
bool IsXmlBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Characters an unquoted encoding value may contain; every byte of 0x80 or above is accepted, so a
// UTF-8 name is taken whole and left to the trimming step.
bool IsNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

// Unicode white space and control characters, which are trimmed off a declared name.
bool IsSpaceOrControl(char32_t cp) {
    return cp <= 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200B) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

std::string_view TrimSpaceAndControl(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t begin = 0;
    // Front pass: decodes forward one character at a time and advances by the bytes each one used,
    // stopping at the first character that is neither space nor control.
    while (begin < text.size()) {
        char32_t cp = 0;
        const std::size_t used = Utf8DecodeChar(bytes + begin, text.size() - begin, true, cp);
        if (!IsSpaceOrControl(cp)) break;
        begin += used;
    }
    std::size_t end = text.size();
    // Back pass: steps back over continuation bytes (10xxxxxx) to the lead byte of the last
    // character, never below begin, and decodes that one character. E.g. a trailing U+00A0 is the
    // two bytes C2 A0, so start moves back two bytes and both are trimmed.
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (bytes[start] & 0xC0) == 0x80) --start;
        char32_t cp = 0;
        Utf8DecodeChar(bytes + start, end - start, true, cp);
        if (!IsSpaceOrControl(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// The value of the encoding pseudo-attribute of an XML declaration at the start of `text`
// (after blanks and complete comments), if there is one.
std::optional<std::string_view> DeclaredEncoding(std::string_view text) {
    std::size_t i = 0;
    // Skips any run of blanks and complete comments before the declaration; an unclosed comment
    // means no declaration can follow.
    for (;;) {
        while (i < text.size() && IsXmlBlank(text[i])) ++i;
        if (text.substr(i, 4) != "<!--") break;
        const std::size_t close = text.find("-->", i + 4);
        if (close == std::string_view::npos) return std::nullopt;
        i = close + 3;
    }
    // The declaration must be "<?xml" followed by a blank, so "<?xml-stylesheet" is not taken for
    // one; text that ends right after "<?xml" has none.
    if (text.substr(i, 5) != "<?xml" || i + 5 >= text.size() || !IsXmlBlank(text[i + 5])) {
        return std::nullopt;
    }
    // The declaration runs to the first '>'. When there is none, find returns npos and substr
    // clamps the length, so the rest of the text is searched.
    const std::string_view decl = text.substr(i + 5, text.find('>', i + 5) - (i + 5));
    // Looks for a blank followed by "encoding"; the bound j + 9 <= size keeps the blank and the
    // eight letters inside decl. A match with no '=' after it is skipped and the search goes on.
    for (std::size_t j = 0; j + 9 <= decl.size(); ++j) {
        if (!IsXmlBlank(decl[j]) || decl.substr(j + 1, 8) != "encoding") continue;
        std::size_t k = j + 9;
        while (k < decl.size() && IsXmlBlank(decl[k])) ++k;
        if (k >= decl.size() || decl[k] != '=') continue;
        ++k;
        while (k < decl.size() && IsXmlBlank(decl[k])) ++k;
        if (k >= decl.size()) return std::nullopt;
        std::string_view value;
        // A quoted value ends at the same quote character. An unquoted one ends at the first
        // non-name character, e.g. encoding=latin1? yields "latin1", since '?' is not a name
        // character.
        if (decl[k] == '"' || decl[k] == '\'') {
            const std::size_t close = decl.find(decl[k], k + 1);
            if (close == std::string_view::npos) return std::nullopt;
            value = decl.substr(k + 1, close - k - 1);
        } else {
            std::size_t end = k;
            while (end < decl.size() && IsNameChar(decl[end])) ++end;
            value = decl.substr(k, end - k);
        }
        // Trimming lets a value padded inside its quotes, such as " UTF-8 ", still match a table
        // name.
        return TrimSpaceAndControl(value);
    }
    return std::nullopt;
}

}  // namespace

const TCodecClass& UTF8CodecClass() {
    return TUTF8Codec::Class();
}
const TCodecClass& UTF16LECodecClass() {
    return TUTF16LECodec::Class();
}
const TCodecClass& UTF16BECodecClass() {
    return TUTF16BECodec::Class();
}

const TCodecClass* CodecClassForName(std::string_view name) {
    for (const TNameRow& row : kNameTable) {
        std::string_view names = row.names;
        // Walks the '|'-separated names without copying. For the last name find returns npos,
        // substr(0, npos) takes the rest, and names becomes empty, which ends the loop.
        while (!names.empty()) {
            const std::size_t bar = names.find('|');
            if (SameNameIgnoringCase(name, names.substr(0, bar))) return &row.codecClass();
            names = bar == std::string_view::npos ? std::string_view{} : names.substr(bar + 1);
        }
    }
    return nullptr;
}

std::pair<const TCodecClass*, int> DetectCodec(const std::uint8_t* bytes, std::size_t count) {
    // Checks the two-byte UTF-16 marks before the three-byte UTF-8 mark; the int returned is the
    // mark's length in bytes.
    if (count >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return {&UTF16LECodecClass(), 2};
    if (count >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return {&UTF16BECodecClass(), 2};
    if (count >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        return {&UTF8CodecClass(), 3};
    }
    return {nullptr, 0};
}

const TCodecClass* DetectEncoding(const std::uint8_t* bytes, std::size_t count) {
    // A byte-order mark is final: no declaration can contradict it.
    if (const TCodecClass* marked = DetectCodec(bytes, count).first) return marked;

    // A blank or '<' next to a zero byte is how an unmarked UTF-16 XML document begins: '<' is 3C
    // 00 in little-endian and 00 3C in big-endian.
    const auto isMarkupStart = [](std::uint8_t b) {
        return b == 0x09 || b == 0x0A || b == 0x0D || b == 0x20 || b == 0x3C;
    };
    // UTF-8 is the default. The two UTF-16 tests cannot both hold, because zero is not a markup
    // byte.
    const TCodecClass* found = &UTF8CodecClass();
    if (count >= 2 && bytes[1] == 0 && isMarkupStart(bytes[0])) found = &UTF16LECodecClass();
    if (count >= 2 && bytes[0] == 0 && isMarkupStart(bytes[1])) found = &UTF16BECodecClass();
    // With 15 bytes or fewer no declaration is searched for, and the guess stands.
    if (count <= 15) return found;

    // Decode as much of the start as decodes cleanly and look for a declaration. Clean UTF-8
    // decodes to itself, so then the bytes are read where they lie.
    const std::size_t window = std::min<std::size_t>(count, 4096);
    std::string decoded;
    std::string_view text;
    // When the whole window is clean UTF-8, decoding would change nothing, so the bytes are viewed
    // in place and not copied.
    if (found == &UTF8CodecClass() && Utf8CleanPrefix(bytes, window) == window) {
        text = std::string_view(reinterpret_cast<const char*>(bytes), window);
    } else {
        // atEnd is false and EConvertError is swallowed, so decoded keeps everything before the
        // first bad sequence, and a sequence cut by the window edge is simply left out.
        try {
            found->create()->DecodeUtf8(bytes, window, decoded, false);
        } catch (const EConvertError&) {
        }
        text = decoded;
    }
    const std::optional<std::string_view> declared = DeclaredEncoding(text);
    if (!declared) return found;
    // A declared name that no table row holds yields nullptr here.
    const TCodecClass* named = CodecClassForName(*declared);
    // "UTF-16" names no byte order: when the first bytes have shown little-endian, keep it.
    if (named == &UTF16BECodecClass() && found == &UTF16LECodecClass() &&
        !SameNameIgnoringCase(*declared, "UTF-16BE")) {
        // E.g. bytes 3C 00 3F 00 with encoding="UTF-16": the table maps that name to the
        // big-endian class, yet the little-endian guess is returned. Only an explicit "UTF-16BE"
        // overrides it.
        return found;
    }
    return named;
}

TDecodeResult DecodeToUtf8(const TCodecClass& codecClass, const std::uint8_t* bytes,
                           std::size_t count) {
    // atEnd is true, so a truncated final sequence is an error. Any std::exception is caught, so
    // its message lands in result.error and the text decoded so far is kept.
    TDecodeResult result;
    result.text.reserve(count);
    try {
        codecClass.create()->DecodeUtf8(bytes, count, result.text, true);
    } catch (const std::exception& e) {
        result.ok = false;
        result.error = e.what();
    }
    return result;
}

std::u16string DecodeToString(const TCodecClass& codecClass, const std::uint8_t* bytes,
                              std::size_t count) {
    // No encoding yields more units than bytes.
    std::u16string text(count, u'\0');
    std::size_t produced = 0;
    std::size_t consumed = 0;
    // atEnd is true: a truncated tail throws instead of being left unconsumed, which is why
    // consumed is not read afterwards.
    codecClass.create()->Decode(bytes, count, produced, consumed, text.size(), text.data(), true);
    // Shrinks the buffer to the units actually written.
    text.resize(produced);
    return text;
}

std::string EncodeToBytes(TCustomUnicodeCodec& codec, std::u16string_view text) {
    std::string bytes;
    codec.Encode(text.data(), text.size(), bytes);
    return bytes;
}

std::string EncodeFromUtf8(const TCodecClass& codecClass, std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    // For a UTF-8 target the input is decoded by the UTF-8 codec into UTF-8. This checks that it
    // is well-formed and rewrites it as DecodeToUtf8 would, so the output need not be a byte copy.
    if (&codecClass == &UTF8CodecClass()) {
        std::string out;
        out.reserve(utf8.size());
        TUTF8Codec().DecodeUtf8(bytes, utf8.size(), out, true);
        return out;
    }
    // Other targets go through UTF-16: decode with the UTF-8 codec, then encode with a fresh
    // instance of the target codec, which throws on a character it lacks.
    const std::u16string units = DecodeToString(UTF8CodecClass(), bytes, utf8.size());
    return EncodeToBytes(*codecClass.create(), units);
}

}  // namespace lm
