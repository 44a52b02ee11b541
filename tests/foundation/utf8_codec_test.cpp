// UTF-8 decoding and encoding: the mends over the older decoder, the clean-prefix fast path
// and the bulk decoder's handling of sequences cut at a buffer boundary.
#include "foundation/utf8_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/text_codecs.h"

namespace lm {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(Utf8Codec, DecodeToUtf8Cases) {
    struct Case {
        const char* label;
        std::string input;
        std::string text;  // expected UTF-8 (what was decoded before an error, if any)
        bool ok;
    };
    const Case cases[] = {
        {"ascii", "<a>b</a>", "<a>b</a>", true},
        {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC", true},
        {"4-byte kept", "x\xF0\x9F\x98\x80y", "x\xF0\x9F\x98\x80y", true},
        {"3-byte pair combined", "x\xED\xA0\xBD\xED\xB8\x80y", "x\xF0\x9F\x98\x80y", true},
        {"lone high surrogate", "x\xED\xA0\xBDy", "x\xEF\xBF\xBDy", true},
        {"lone high at end", "x\xED\xA0\xBD", "x\xEF\xBF\xBD", true},
        {"lone low surrogate", "\xED\xB8\x80", "\xEF\xBF\xBD", true},
        {"high then ascii-led 3-byte", "\xED\xA0\xBD\xE2\x82\xAC", "\xEF\xBF\xBD\xE2\x82\xAC",
         true},
        {"byte order mark kept", "\xEF\xBB\xBF<a/>", "\xEF\xBB\xBF<a/>", true},
        {"C3 41", "ab\xC3\x41", "ab", false},
        {"overlong slash", "a\xC0\xAF", "a", false},
        {"overlong 3-byte", "a\xE0\x80\xAF", "a", false},
        {"overlong 4-byte", "a\xF0\x80\x80\xAF", "a", false},
        {"above U+10FFFF", "a\xF4\x90\x80\x80", "a", false},
        {"F5 lead", "a\xF5\x80\x80\x80", "a", false},
        {"stray continuation", "a\x80", "a", false},
        {"truncated at the end", "a\xE2\x82", "a", false},
    };
    for (const Case& c : cases) {
        const auto in = Bytes(c.input);
        const TDecodeResult r = DecodeToUtf8(UTF8CodecClass(), in.data(), in.size());
        EXPECT_EQ(r.text, c.text) << c.label;
        EXPECT_EQ(r.ok, c.ok) << c.label;
        if (!c.ok) {
            EXPECT_EQ(r.error, "Invalid UTF-8 encoding") << c.label;
        }
    }
}

TEST(Utf8Codec, CleanPrefixStopsAtFirstSequenceNeedingWork) {
    struct Case {
        std::string input;
        std::size_t clean;
    };
    const std::string ascii40(40, 'a');
    const Case cases[] = {
        {"", 0},
        {ascii40, 40},
        {ascii40 + "\xC3\xA9" + ascii40, 82},
        {ascii40 + "\xF0\x9F\x98\x80", 44},
        {ascii40 + "\xED\x9F\xBF", 43},            // U+D7FF, last before the surrogates
        {ascii40 + "\xED\xA0\x80" + ascii40, 40},  // 3-byte surrogate needs rewriting
        {ascii40 + "\xE2\x82", 40},                // truncated
        {ascii40 + "\xC0\x80", 40},                // overlong
        {std::string(17, 'b') + "\x80", 17},       // stray byte after a full 16-byte block
        {"\xC3\x41", 0},
    };
    for (const Case& c : cases) {
        const auto in = Bytes(c.input);
        EXPECT_EQ(Utf8CleanPrefix(in.data(), in.size()), c.clean)
            << testing::PrintToString(c.input);
    }
}

TEST(Utf8Codec, BulkDecodeKeepsSplitSequencesForTheNextCall) {
    TUTF8Codec codec;
    char16_t out[16];
    std::size_t produced = 0;
    std::size_t consumed = 0;
    const auto in = Bytes("a\xC3");
    codec.Decode(in.data(), in.size(), produced, consumed, 16, out);
    EXPECT_EQ(produced, 1u);
    EXPECT_EQ(consumed, 1u);  // C3 stays for the next call
    EXPECT_THROW(codec.Decode(in.data() + 1, 1, produced, consumed, 16, out, true), EConvertError);

    // A high surrogate in 3-byte form waits for a possible low half.
    const auto pair = Bytes("\xED\xA0\xBD\xED\xB8\x80");
    codec.Decode(pair.data(), 4, produced, consumed, 16, out);
    EXPECT_EQ(consumed, 0u);
    codec.Decode(pair.data(), pair.size(), produced, consumed, 16, out);
    ASSERT_EQ(produced, 2u);
    EXPECT_EQ(out[0], 0xD83D);
    EXPECT_EQ(out[1], 0xDE00);

    // The output fills up before a pair is split across two calls.
    const auto emoji = Bytes("ab\xF0\x9F\x98\x80");
    codec.Decode(emoji.data(), emoji.size(), produced, consumed, 3, out);
    EXPECT_EQ(produced, 2u);
    EXPECT_EQ(consumed, 2u);
}

TEST(Utf8Codec, EncodeWritesSupplementaryCharactersAsFourBytes) {
    TUTF8Codec codec;
    const std::u16string text = u"a\U0001F600\xD800z";
    EXPECT_EQ(EncodeToBytes(codec, text), "a\xF0\x9F\x98\x80\xEF\xBF\xBDz");
    EXPECT_EQ(EncodeFromUtf8(UTF8CodecClass(), "x\xED\xA0\xBD\xED\xB8\x80"), "x\xF0\x9F\x98\x80");
    EXPECT_THROW(EncodeFromUtf8(UTF8CodecClass(), "\xC3\x41"), EConvertError);
}

}  // namespace
}  // namespace lm
