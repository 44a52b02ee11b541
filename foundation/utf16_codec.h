// The UTF-16 codecs. Bulk Decode and Encode copy units two bytes at a time in the class's
// byte order (an odd final byte is kept for the next call); the character operations combine
// surrogate pairs and raise "Invalid UTF-16LE encoding" / "Invalid UTF-16BE encoding" for a
// lone surrogate.
#pragma once

#include "foundation/unicode_codec.h"

namespace lm {

class TCustomUTF16Codec : public TCustomUnicodeCodec {
public:
    TCustomUTF16Codec(const TCodecClass& codecClass, bool bigEndian)
        : TCustomUnicodeCodec(codecClass), m_bigEndian(bigEndian) {}

    void Decode(const std::uint8_t* bytes, std::size_t count, std::size_t& produced,
                std::size_t& consumed, std::size_t outCapacity, char16_t* out,
                bool atEnd = false) override;
    void Encode(const char16_t* units, std::size_t count, std::string& out) override;
    // Code points above U+FFFF as a surrogate pair; surrogate values, U+FFFE and U+FFFF are
    // "$%X is not a valid <encoding> code point", values above U+10FFFF
    // "Cannot convert $%8.8X to <encoding>" (EConvertError).
    void EncodeChar(char32_t codePoint, std::string& out) override;

protected:
    std::size_t DecodeChar(const std::uint8_t* bytes, std::size_t count, bool atEnd,
                           char32_t& codePoint) override;
    char32_t LoneSurrogate(char32_t codePoint) override;

private:
    char16_t UnitAt(const std::uint8_t* p) const;
    void AppendUnit(std::string& out, char16_t unit) const;

    bool m_bigEndian;
};

class TUTF16LECodec final : public TCustomUTF16Codec {
public:
    TUTF16LECodec() : TCustomUTF16Codec(Class(), false) {}
    static const TCodecClass& Class();
};

class TUTF16BECodec final : public TCustomUTF16Codec {
public:
    TUTF16BECodec() : TCustomUTF16Codec(Class(), true) {}
    static const TCodecClass& Class();
};

}  // namespace lm
