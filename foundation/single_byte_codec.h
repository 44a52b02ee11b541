// The single-byte codecs: one implementation, TCustomSingleByteCodec, over a 256-entry table
// per code page (generated from the published code pages, see code_page_tables.h). A byte
// that the code page leaves undefined decodes to U+FFFD, except in US-ASCII, where bytes
// >= 0x80 raise "Invalid US-ASCII encoding". Encoding searches the table for the character;
// the first match gives the byte.
#pragma once

#include "foundation/unicode_codec.h"

namespace lm {

// A code page: the codec class's names and its byte-to-UTF-16 table.
struct TCodePage {
    const char* className;
    const char* encodingName;
    const char16_t* table;         // 256 entries
    bool undefinedBytesAreErrors;  // true for US-ASCII
};

class TCustomSingleByteCodec : public TCustomUnicodeCodec {
public:
    TCustomSingleByteCodec(const TCodecClass& codecClass, const TCodePage& page)
        : TCustomUnicodeCodec(codecClass), m_page(page) {}

    // EConvertError "Invalid <encoding> encoding" for an undefined byte of US-ASCII.
    char16_t ByteToChar(std::uint8_t byte) const;
    // EUnicodeCodecException "Unicode code point $%X has no equivalent in <encoding>".
    std::uint8_t CharToByte(char16_t unit) const;
    char32_t ByteToCodePoint(std::uint8_t byte) const { return ByteToChar(byte); }
    // As CharToByte; above U+FFFF "$%X is not a valid <encoding> code point".
    std::uint8_t CodePointToByte(char32_t codePoint) const;

    void Decode(const std::uint8_t* bytes, std::size_t count, std::size_t& produced,
                std::size_t& consumed, std::size_t outCapacity, char16_t* out,
                bool atEnd = false) override;
    std::size_t DecodeUtf8(const std::uint8_t* bytes, std::size_t count, std::string& out,
                           bool atEnd) override;
    void EncodeChar(char32_t codePoint, std::string& out) override;

protected:
    std::size_t DecodeChar(const std::uint8_t* bytes, std::size_t count, bool atEnd,
                           char32_t& codePoint) override;

private:
    const TCodePage& m_page;
};

// One codec class per code page; the classes differ only in their table.
template <const TCodePage& kPage>
class TSingleByteCodec final : public TCustomSingleByteCodec {
public:
    TSingleByteCodec() : TCustomSingleByteCodec(Class(), kPage) {}
    static const TCodecClass& Class() {
        static const TCodecClass codecClass{kPage.className, kPage.encodingName,
                                            &CreateCodec<TSingleByteCodec>};
        return codecClass;
    }
};

extern const TCodePage kUSASCIIPage, kISO8859_1Page, kISO8859_2Page, kISO8859_3Page, kISO8859_4Page,
    kISO8859_5Page, kISO8859_6Page, kISO8859_7Page, kISO8859_8Page, kISO8859_9Page, kISO8859_10Page,
    kISO8859_13Page, kISO8859_14Page, kISO8859_15Page, kKOI8_RPage, kMacLatin2Page, kMacRomanPage,
    kMacCyrillicPage, kIBM037Page, kWindows1250Page, kWindows1251Page, kWindows1252Page,
    kEBCDIC_USPage;

using TUSASCIICodec = TSingleByteCodec<kUSASCIIPage>;
using TISO8859_1Codec = TSingleByteCodec<kISO8859_1Page>;
using TISO8859_2Codec = TSingleByteCodec<kISO8859_2Page>;
using TISO8859_3Codec = TSingleByteCodec<kISO8859_3Page>;
using TISO8859_4Codec = TSingleByteCodec<kISO8859_4Page>;
using TISO8859_5Codec = TSingleByteCodec<kISO8859_5Page>;
using TISO8859_6Codec = TSingleByteCodec<kISO8859_6Page>;
using TISO8859_7Codec = TSingleByteCodec<kISO8859_7Page>;
using TISO8859_8Codec = TSingleByteCodec<kISO8859_8Page>;
using TISO8859_9Codec = TSingleByteCodec<kISO8859_9Page>;
using TISO8859_10Codec = TSingleByteCodec<kISO8859_10Page>;
using TISO8859_13Codec = TSingleByteCodec<kISO8859_13Page>;
using TISO8859_14Codec = TSingleByteCodec<kISO8859_14Page>;
using TISO8859_15Codec = TSingleByteCodec<kISO8859_15Page>;
using TKOI8_RCodec = TSingleByteCodec<kKOI8_RPage>;
using TMacLatin2Codec = TSingleByteCodec<kMacLatin2Page>;
using TMacRomanCodec = TSingleByteCodec<kMacRomanPage>;
using TMacCyrillicCodec = TSingleByteCodec<kMacCyrillicPage>;
using TIBM037Codec = TSingleByteCodec<kIBM037Page>;
using TWindows1250Codec = TSingleByteCodec<kWindows1250Page>;
using TWindows1251Codec = TSingleByteCodec<kWindows1251Page>;
using TWindows1252Codec = TSingleByteCodec<kWindows1252Page>;
using TEBCDIC_USCodec = TSingleByteCodec<kEBCDIC_USPage>;

}  // namespace lm
