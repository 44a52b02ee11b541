// TUTF8Codec and the UTF-8 primitives shared by the other codecs.
//
// Decoding is standard safe UTF-8 with two allowances for text written by older versions of
// this system: a surrogate pair written as two 3-byte sequences (ED A0-AF xx ED B0-BF xx) is
// combined into its real character, and a lone 3-byte surrogate becomes U+FFFD. Overlong
// forms, values above U+10FFFF, stray continuation bytes and broken sequences raise
// EConvertError("Invalid UTF-8 encoding").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/unicode_codec.h"

namespace lm {

// Decodes one character from bytes[0, count), count > 0, as TCustomUnicodeCodec::DecodeChar
// does (a combined pair uses 6 bytes; a lone surrogate is returned as its surrogate value).
std::size_t Utf8DecodeChar(const std::uint8_t* bytes, std::size_t count, bool atEnd,
                           char32_t& codePoint);

// Appends the UTF-8 form of a code point (<= U+10FFFF, not a surrogate).
inline void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 2);
    } else if (cp < 0x10000) {
        const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                           static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 3);
    } else {
        const char b[4] = {
            static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 4);
    }
}

inline bool IsSurrogate(char32_t cp) {
    return cp >= 0xD800 && cp <= 0xDFFF;
}
inline bool IsHighSurrogate(char32_t cp) {
    return cp >= 0xD800 && cp <= 0xDBFF;
}
inline bool IsLowSurrogate(char32_t cp) {
    return cp >= 0xDC00 && cp <= 0xDFFF;
}
inline char32_t CombineSurrogates(char32_t high, char32_t low) {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

class TUTF8Codec final : public TCustomUnicodeCodec {
public:
    TUTF8Codec() : TCustomUnicodeCodec(Class()) {}
    static const TCodecClass& Class();

    void Decode(const std::uint8_t* bytes, std::size_t count, std::size_t& produced,
                std::size_t& consumed, std::size_t outCapacity, char16_t* out,
                bool atEnd = false) override;
    // Copies clean runs in bulk and rewrites only the sequences that need it.
    std::size_t DecodeUtf8(const std::uint8_t* bytes, std::size_t count, std::string& out,
                           bool atEnd) override;
    // Characters above U+FFFF as 4 bytes; a surrogate value as U+FFFD; values above U+10FFFF
    // raise EConvertError.
    void EncodeChar(char32_t codePoint, std::string& out) override;

protected:
    std::size_t DecodeChar(const std::uint8_t* bytes, std::size_t count, bool atEnd,
                           char32_t& codePoint) override;
};

}  // namespace lm
