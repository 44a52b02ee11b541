// TUnicodeReader: decoding through the 64 KiB raw buffer, with sequences split at its edge.
#include "foundation/unicode_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/readers.h"
#include "foundation/text_codecs.h"
#include "foundation/utf16_codec.h"
#include "foundation/utf8_codec.h"

namespace lm {
namespace {

std::u16string ReadAllUnits(TUnicodeReader& reader) {
    std::u16string units;
    while (!reader.AtEnd()) units.push_back(reader.ReadChar());
    return units;
}

const std::uint8_t* AsBytes(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

TEST(UnicodeReader, SequencesSplitAtTheRawBufferEdgeDecodeWhole) {
    const char* sequences[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                               "\xED\xA0\xBD\xED\xB8\x80"};
    for (const char* sequence : sequences) {
        const std::string seq = sequence;
        for (std::size_t before = 1; before <= seq.size(); ++before) {
            // The sequence starts `before` bytes ahead of the first raw block's end, and the
            // text runs on past a second block.
            std::string text(TUnicodeReader::kRawBufferSize - before, 'a');
            text += seq;
            for (int i = 0; i < 20000; ++i) text += "x\xE2\x82\xAC";
            TMemoryReader source(text.data(), static_cast<std::int64_t>(text.size()));
            TUTF8Codec codec;
            TUnicodeReader reader(source, &codec);
            const std::u16string expected =
                DecodeToString(UTF8CodecClass(), AsBytes(text), text.size());
            EXPECT_EQ(ReadAllUnits(reader), expected)
                << testing::PrintToString(seq) << " at " << before;
        }
    }
}

TEST(UnicodeReader, FillKeepsUnreadUnitsThroughCompaction) {
    std::string text;
    for (int i = 0; i < 40000; ++i) text += std::to_string(i % 10) + "\xC3\xA9";
    TUnicodeReader reader(std::make_unique<TMemoryReader>(text.data(), text.size()),
                          std::make_unique<TUTF8Codec>());
    std::u16string units;
    for (int i = 0; i < 5000; ++i) units.push_back(reader.ReadChar());
    EXPECT_EQ(reader.Fill(70000), 75000u);
    while (!reader.AtEnd()) units.push_back(reader.ReadChar());
    EXPECT_EQ(units, DecodeToString(UTF8CodecClass(), AsBytes(text), text.size()));
    EXPECT_THROW(reader.ReadChar(), EUnicodeReaderReadError);
}

TEST(UnicodeReader, MarkAndUtf16WithAndWithoutCodec) {
    const std::string bytes("\xFF\xFE<\0a\0", 6);
    TMemoryReader source(bytes.data(), 6);
    TUTF16LECodec codec;
    TUnicodeReader withCodec(source, &codec);
    EXPECT_EQ(ReadAllUnits(withCodec), u"\xFEFF<a");

    TMemoryReader again(bytes.data(), 5);  // odd last byte: dropped without a codec
    TUnicodeReader raw(again);
    EXPECT_EQ(ReadAllUnits(raw), u"\xFEFF<");
}

TEST(UnicodeReader, DecodingErrorsSurface) {
    const std::string truncated = "ab\xC3";
    TMemoryReader source(truncated.data(), 3);
    TUTF8Codec codec;
    TUnicodeReader reader(source, &codec);
    EXPECT_EQ(reader.ReadChar(), u'a');
    EXPECT_EQ(reader.ReadChar(), u'b');
    EXPECT_THROW(reader.AtEnd(), EConvertError);

    const std::string invalid = "ab\xC3\x41";
    TMemoryReader source2(invalid.data(), 4);
    TUnicodeReader reader2(source2, &codec);
    EXPECT_THROW(reader2.ReadChar(), EConvertError);
}

}  // namespace
}  // namespace lm
