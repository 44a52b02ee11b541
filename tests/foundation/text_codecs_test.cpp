// Codec selection by name and by detection, and the single-byte and UTF-16 codecs.
#include "foundation/text_codecs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/single_byte_codec.h"
#include "foundation/utf16_codec.h"
#include "foundation/utf8_codec.h"

namespace lm {
namespace {

// Turns chars into unsigned bytes, so an escape such as "\xE9" becomes 233 rather than a negative
// value.
std::vector<std::uint8_t> Bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// Maps a null result to "none" so that EXPECT_STREQ can compare every case, including the failed
// ones.
const char* DetectedClass(std::string_view input) {
    const auto bytes = Bytes(input);
    const TCodecClass* c = DetectEncoding(bytes.data(), bytes.size());
    return c ? c->className : "none";
}

TEST(TextCodecs, EveryNameSelectsItsClassIgnoringCase) {
    // Each row pairs a class name with its accepted names, separated by spaces.
    const std::pair<const char*, const char*> rows[] = {
        {"TUSASCIICodec",
         "ASCII US-ASCII us ANSI_X3.4-1968 ANSI_X3.4-1986 iso-ir-6 ISO_646.irv:1991 ISO_646.irv "
         "ISO_646 ISO-646 ISO646 ISO646-US IBM367 cp367 csASCII IBM891 IBM903"},
        {"TISO8859_1Codec",
         "ISO-8859-1 ISO_8859-1:1987 ISO_8859-1 iso-ir-100 latin1 l1 IBM819 cp819"},
        {"TISO8859_2Codec", "ISO-8859-2 ISO_8859-2:1987 ISO_8859-2 iso-ir-101 latin2 l2"},
        {"TISO8859_3Codec", "ISO-8859-3 ISO_8859-3:1988 ISO_8859-3 iso-ir-109 latin3 l3"},
        {"TISO8859_4Codec", "ISO-8859-4 ISO_8859-4:1988 ISO_8859-4 iso-ir-110 latin4 l4"},
        {"TISO8859_5Codec", "ISO-8859-5 ISO_8859-5:1988 ISO_8859-5 iso-ir-144 cyrillic"},
        {"TISO8859_6Codec",
         "ISO-8859-6 ISO_8859-6:1987 ISO_8859-6 iso-ir-127 ECMA-114 ASMO-708 arabic"},
        {"TISO8859_7Codec",
         "ISO-8859-7 ISO_8859-7:1987 ISO_8859-7 iso-ir-126 ELOT_928 ECMA-118 greek greek8"},
        {"TISO8859_8Codec", "ISO-8859-8 ISO_8859-8:1988 ISO_8859-8 iso-ir-138 hebrew"},
        {"TISO8859_9Codec", "ISO-8859-9 ISO_8859-9:1989 ISO_8859-9 iso-ir-148 latin5 l5"},
        {"TISO8859_10Codec", "ISO-8859-10 ISO_8859-10:1992 ISO_8859-10 iso-ir-157 latin6 l6"},
        {"TISO8859_13Codec", "ISO-8859-13 ISO_8859-13 latin7 l7"},
        {"TISO8859_14Codec",
         "ISO-8859-14 ISO_8859-14:1998 ISO_8859-14 iso-ir-199 latin8 l8 iso-celtic"},
        {"TISO8859_15Codec", "ISO-8859-15 ISO_8859-15 latin9 l9 latin0 l0"},
        {"TKOI8_RCodec", "KOI8-R"},
        {"TMacLatin2Codec", "MacLatin2 Mac Macintosh"},
        {"TMacRomanCodec", "MacRoman"},
        {"TMacCyrillicCodec", "MacCyrillic"},
        {"TIBM037Codec", "IBM037 cp037 ebcdic-cp-us"},
        {"TWindows1250Codec", "windows-1250 cp1250 WinLatin2"},
        {"TWindows1251Codec", "windows-1251 cp1251 WinCyrillic"},
        {"TWindows1252Codec", "windows-1252 cp1252 WinLatin1"},
        {"TEBCDIC_USCodec", "ebcdic-us ebcdic"},
        {"TUTF8Codec", "UTF-8 utf8"},
        {"TUTF16BECodec", "UTF-16BE UTF-16 utf16"},
        {"TUTF16LECodec", "UTF-16LE utf16le"},
    };
    // Swaps the case of ASCII letters only, so "iso-ir-6" becomes "ISO-IR-6" and digits and
    // punctuation stay as they are.
    const auto flipCase = [](std::string s) {
        for (char& c : s) {
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 32);
            else if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 32);
        }
        return s;
    };
    for (const auto& [className, names] : rows) {
        std::string list = names;
        for (std::size_t start = 0; start < list.size();) {
            // When no space is left, find returns npos and min clamps it to the size, so the last
            // name runs to the end. start then passes the size and the loop ends.
            const std::size_t end = std::min(list.find(' ', start), list.size());
            const std::string name = list.substr(start, end - start);
            for (const std::string& spelling : {name, flipCase(name)}) {
                const TCodecClass* c = CodecClassForName(spelling);
                ASSERT_NE(c, nullptr) << spelling;
                EXPECT_STREQ(c->className, className) << spelling;
                // Each created codec must report the same class it was made from.
                EXPECT_EQ(c->create()->CodecClass().className, c->className) << spelling;
            }
            start = end + 1;
        }
    }
    // Names of other encodings, the empty string and the bare prefix "latin" are all rejected,
    // although "latin1" and the other numbered forms are accepted.
    for (const char* unknown : {"IBM437", "cp437", "DOSLatinUS", "UTF-32", "", "latin"}) {
        EXPECT_EQ(CodecClassForName(unknown), nullptr) << unknown;
    }
}

TEST(TextCodecs, DetectEncodingCases) {
    const std::string pad = "<root>0123456789abcdef</root>";
    struct Case {
        const char* label;
        std::string input;
        const char* className;
    };
    // A byte-order mark decides first, and a UTF-8 mark overrides a declared ISO-8859-1. Without a
    // mark, the first two bytes 00 3C or 00 0A mean big-endian, and 3C 00 means little-endian.
    // Otherwise the text is UTF-8 unless an XML declaration names another encoding. Blanks and a
    // comment containing '>' may come before that declaration.
    const Case cases[] = {
        {"UTF-16LE mark", std::string("\xFF\xFE<\0a\0", 6), "TUTF16LECodec"},
        {"UTF-16BE mark", std::string("\xFE\xFF\0<\0a", 6), "TUTF16BECodec"},
        {"UTF-8 mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + pad,
         "TUTF8Codec"},
        {"00 3C is big-endian", std::string("\0<\0a", 4), "TUTF16BECodec"},
        {"3C 00 is little-endian", std::string("<\0a\0", 4), "TUTF16LECodec"},
        {"00 0A is big-endian", std::string("\0\n\0<", 4), "TUTF16BECodec"},
        {"3C 61 is UTF-8", "<a", "TUTF8Codec"},
        {"one byte", "<", "TUTF8Codec"},
        {"declared latin1 in single quotes", "<?xml version='1.0' encoding='ISO-8859-1'?>" + pad,
         "TISO8859_1Codec"},
        {"declared after blanks and a comment",
         " \r\n<!-- a > b --><?xml version=\"1.0\" encoding = \"windows-1251\"?>" + pad,
         "TWindows1251Codec"},
        {"unquoted name", "<?xml version=1.0 encoding=koi8-r?>" + pad, "TKOI8_RCodec"},
        {"value trimmed", "<?xml version=\"1.0\" encoding=\" latin2\t\"?>" + pad,
         "TISO8859_2Codec"},
        {"unknown name", "<?xml version=\"1.0\" encoding=\"klingon\"?>" + pad, "none"},
        {"no blank after <?xml", "<?xmlencoding=\"latin1\"?>" + pad, "TUTF8Codec"},
        {"encoding after the declaration ends",
         "<?xml version=\"1.0\"?><a encoding=\"latin1\"/>" + pad, "TUTF8Codec"},
        {"element first", "<a/><?xml version=\"1.0\" encoding=\"latin1\"?>" + pad, "TUTF8Codec"},
        {"latin1 bytes after the declaration",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9\xE9</a>", "TISO8859_1Codec"},
        {"UTF-16 keeps little-endian order",
         std::string("<\0?\0x\0m\0l\0 \0e\0n\0c\0o\0d\0i\0n\0g\0=\0\"\0U\0T\0F\0-\0"
                     "1\0"
                     "6\0\"\0?\0>\0",
                     46),
         "TUTF16LECodec"},
        {"UTF-16 name without order is big-endian",
         "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + pad, "TUTF16BECodec"},
    };
    // The encoding must sit inside a declaration that opens with "<?xml" and a blank before any
    // element. An unknown name yields no codec, not UTF-8. A declared "UTF-16" keeps the byte
    // order the detection found, or means big-endian when the bytes are 8-bit.
    for (const Case& c : cases) EXPECT_STREQ(DetectedClass(c.input), c.className) << c.label;
}

TEST(TextCodecs, DeclaredLatin1DocumentDecodesAsLatin1) {
    const auto doc = Bytes("<?xml version='1.0' encoding='ISO-8859-1'?><a>caf\xE9</a>");
    const TCodecClass* c = DetectEncoding(doc.data(), doc.size());
    ASSERT_NE(c, nullptr);
    const TDecodeResult r = DecodeToUtf8(*c, doc.data(), doc.size());
    EXPECT_TRUE(r.ok);
    // The declaration passes through unchanged, and only the Latin-1 byte E9 becomes the two UTF-8
    // bytes C3 A9.
    EXPECT_EQ(r.text, "<?xml version='1.0' encoding='ISO-8859-1'?><a>caf\xC3\xA9</a>");
}

TEST(TextCodecs, DetectCodecReadsOnlyMarks) {
    // DetectCodec looks only at byte-order marks and returns how many bytes the mark takes. An
    // incomplete mark, or an unmarked "<\0" that DetectEncoding would read as UTF-16LE, gives null
    // and 0.
    const auto check = [](std::string_view in, const TCodecClass* cls, int length) {
        const auto b = Bytes(in);
        const auto [found, markLength] = DetectCodec(b.data(), b.size());
        EXPECT_EQ(found, cls) << testing::PrintToString(in);
        EXPECT_EQ(markLength, length) << testing::PrintToString(in);
    };
    check("\xFF\xFE", &UTF16LECodecClass(), 2);
    check("\xFE\xFF", &UTF16BECodecClass(), 2);
    check("\xEF\xBB\xBFx", &UTF8CodecClass(), 3);
    check("\xEF\xBB", nullptr, 0);
    check(std::string("<\0", 2), nullptr, 0);
}

TEST(TextCodecs, MarkIsDeliveredAsFeff) {
    const auto b = Bytes(std::string("\xFF\xFE<\0a\0", 6));
    // Decoding does not strip the mark: it comes out as U+FEFF, which is EF BB BF in UTF-8.
    EXPECT_EQ(DecodeToString(UTF16LECodecClass(), b.data(), b.size()), u"\xFEFF<a");
    EXPECT_EQ(DecodeToUtf8(UTF16LECodecClass(), b.data(), b.size()).text, "\xEF\xBB\xBF<a");
}

// Every defined byte of every single-byte code page decodes to a character that encodes back
// to the same byte; undefined bytes decode to U+FFFD and U+FFFD has no byte.
TEST(TextCodecs, SingleByteCodecsRoundTripTheirDefinedBytes) {
    const TCodecClass* classes[] = {
        &TISO8859_1Codec::Class(),   &TISO8859_2Codec::Class(),   &TISO8859_3Codec::Class(),
        &TISO8859_4Codec::Class(),   &TISO8859_5Codec::Class(),   &TISO8859_6Codec::Class(),
        &TISO8859_7Codec::Class(),   &TISO8859_8Codec::Class(),   &TISO8859_9Codec::Class(),
        &TISO8859_10Codec::Class(),  &TISO8859_13Codec::Class(),  &TISO8859_14Codec::Class(),
        &TISO8859_15Codec::Class(),  &TKOI8_RCodec::Class(),      &TMacLatin2Codec::Class(),
        &TMacRomanCodec::Class(),    &TMacCyrillicCodec::Class(), &TIBM037Codec::Class(),
        &TWindows1250Codec::Class(), &TWindows1251Codec::Class(), &TWindows1252Codec::Class(),
        &TEBCDIC_USCodec::Class(),   &TUSASCIICodec::Class()};
    for (const TCodecClass* cls : classes) {
        const auto codec = cls->create();
        // A reference dynamic_cast throws std::bad_cast on failure, so this also checks that each
        // class creates a TCustomSingleByteCodec.
        auto& single = dynamic_cast<TCustomSingleByteCodec&>(*codec);
        const bool ascii = cls == &TUSASCIICodec::Class();
        int defined = 0;
        // US-ASCII defines only bytes 0 to 127, so only those are tried.
        for (int b = 0; b < (ascii ? 128 : 256); ++b) {
            const char16_t unit = single.ByteToChar(static_cast<std::uint8_t>(b));
            if (unit == 0xFFFD) continue;
            ++defined;
            const std::string utf8 =
                DecodeToUtf8(*cls, reinterpret_cast<const std::uint8_t*>(&b), 1).text;
            EXPECT_EQ(EncodeFromUtf8(*cls, utf8), std::string(1, static_cast<char>(b)))
                << cls->className << " byte " << b;
        }
        // Requiring at least 160 defined bytes out of 256 guards against a table that is mostly
        // empty.
        EXPECT_GE(defined, ascii ? 128 : 160) << cls->className;
        EXPECT_THROW(single.CharToByte(0xFFFD), EUnicodeCodecException) << cls->className;
    }
}

TEST(TextCodecs, PublishedMappings) {
    struct Case {
        const TCodecClass& cls;
        std::uint8_t byte;
        const char* utf8;
    };
    // Each case decodes one byte and compares the UTF-8 of the resulting character; an undefined
    // byte yields U+FFFD rather than an error.
    const Case cases[] = {
        {TIBM037Codec::Class(), 0x40, " "},
        {TIBM037Codec::Class(), 0xC1, "A"},
        {TEBCDIC_USCodec::Class(), 0xC1, "A"},
        {TWindows1252Codec::Class(), 0x80, "\xE2\x82\xAC"},
        {TWindows1252Codec::Class(), 0x81, "\xEF\xBF\xBD"},  // undefined
        {TISO8859_15Codec::Class(), 0xA4, "\xE2\x82\xAC"},
        {TKOI8_RCodec::Class(), 0xC1, "\xD0\xB0"},
        {TMacRomanCodec::Class(), 0xA5, "\xE2\x80\xA2"},
        {TISO8859_1Codec::Class(), 0xFF, "\xC3\xBF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeToUtf8(c.cls, &c.byte, 1).text, c.utf8)
            << c.cls.className << " " << int(c.byte);
    }
}

TEST(TextCodecs, EncodingErrorsCarryTheSystemMessages) {
    // Catches any std::exception, so the codec exceptions are compared by their text alone.
    const auto message = [](auto&& action) -> std::string {
        try {
            action();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    };
    // U+0100 is just past Latin-1's range, and U+00E9 is above ASCII. Messages write code points
    // in hex after a '$'.
    EXPECT_EQ(message([] { EncodeFromUtf8(TISO8859_1Codec::Class(), "\xC4\x80"); }),
              "Unicode code point $100 has no equivalent in ISO-8859-1");
    EXPECT_EQ(message([] { EncodeFromUtf8(TUSASCIICodec::Class(), "\xC3\xA9"); }),
              "Unicode code point $E9 has no equivalent in US-ASCII");
    EXPECT_EQ(message([] { TISO8859_1Codec().CodePointToByte(0x1F600); }),
              "$1F600 is not a valid ISO-8859-1 code point");
    EXPECT_EQ(message([] {
                  const std::uint8_t b = 0x80;
                  // DecodeToString throws on a bad byte, whereas DecodeToUtf8 reports the failure
                  // in its result, as below.
                  DecodeToString(TUSASCIICodec::Class(), &b, 1);
              }),
              "Invalid US-ASCII encoding");
    EXPECT_EQ(message([] {
                  std::string out;
                  TUTF16LECodec().EncodeChar(0xD800, out);
              }),
              "$D800 is not a valid UTF-16LE code point");
    EXPECT_EQ(message([] {
                  std::string out;
                  // A code point past U+10FFFF gets its own message, padded to eight hex digits,
                  // unlike the lone surrogate above.
                  TUTF16BECodec().EncodeChar(0x110000, out);
              }),
              "Cannot convert $00110000 to UTF-16BE");
}

TEST(TextCodecs, Utf16Conversions) {
    // U+1F600 as a pair, and a lone surrogate, in both byte orders.
    const std::string le("a\0=\xD8\x00\xDE", 6);
    const std::string be("\0a\xD8=\xDE\x00", 6);
    EXPECT_EQ(DecodeToUtf8(UTF16LECodecClass(), Bytes(le).data(), 6).text, "a\xF0\x9F\x98\x80");
    EXPECT_EQ(DecodeToUtf8(UTF16BECodecClass(), Bytes(be).data(), 6).text, "a\xF0\x9F\x98\x80");
    EXPECT_EQ(EncodeFromUtf8(UTF16LECodecClass(), "a\xF0\x9F\x98\x80"), le);
    EXPECT_EQ(EncodeFromUtf8(UTF16BECodecClass(), "a\xF0\x9F\x98\x80"), be);

    // The first 4 bytes end just after the high surrogate, so the decode fails with a message.
    const TDecodeResult lone = DecodeToUtf8(UTF16LECodecClass(), Bytes(le).data(), 4);
    EXPECT_FALSE(lone.ok);
    EXPECT_EQ(lone.error, "Invalid UTF-16LE encoding");
    // Three bytes leave an odd byte at the end; the 'a' decoded before the failure is still
    // returned.
    const TDecodeResult odd = DecodeToUtf8(UTF16BECodecClass(), Bytes(be).data(), 3);
    EXPECT_FALSE(odd.ok);
    EXPECT_EQ(odd.text, "a");
}

TEST(TextCodecs, CharacterOperationsThroughByteHandlers) {
    // CR LF and a lone CR both read as LF; a CESU pair reads as one character.
    const std::string input = "a\r\nb\rc\xED\xA0\xBD\xED\xB8\x80";
    std::size_t at = 0;
    TUTF8Codec codec;
    codec.SetReadLineFeed(TReadLineFeed::kToLF);
    // Hands out up to count bytes and returns 0 once the input is used up.
    codec.SetReadBytesHandler([&](std::uint8_t* buffer, std::size_t count) {
        const std::size_t n = std::min(count, input.size() - at);
        std::memcpy(buffer, input.data() + at, n);
        at += n;
        return n;
    });
    std::vector<std::pair<char32_t, std::size_t>> read;
    // ReadChar reports 0 bytes used at the end of the input, which ends the loop.
    for (TCodecChar c = codec.ReadChar(); c.bytesUsed > 0; c = codec.ReadChar()) {
        read.emplace_back(c.codePoint, c.bytesUsed);
    }
    const std::vector<std::pair<char32_t, std::size_t>> expected = {
        {U'a', 1}, {U'\n', 2}, {U'b', 1}, {U'\n', 1}, {U'c', 1}, {U'\U0001F600', 6}};
    EXPECT_EQ(read, expected);

    std::string written;
    TUTF16LECodec le;
    le.SetWriteLineFeed(TWriteLineFeed::kCRLF);
    le.SetWriteBytesHandler([&](const std::uint8_t* bytes, std::size_t count) {
        written.append(reinterpret_cast<const char*>(bytes), count);
    });
    // With kCRLF the line end is written as CR LF, two UTF-16LE units, and the emoji that follows
    // becomes a surrogate pair.
    le.WriteLine(U'\n');
    le.WriteChar(U'\U0001F600');
    EXPECT_EQ(written, std::string("\r\0\n\0=\xD8\x00\xDE", 8));
}

}  // namespace
}  // namespace lm
