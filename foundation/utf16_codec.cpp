/*
 * Implements the UTF-16 codecs, which differ only in the byte order held in m_bigEndian. UnitAt
 * applies that order when reading and AppendUnit when writing. Bulk Decode copies whole units
 * without looking at them. DecodeChar and EncodeChar deal with surrogate pairs, and LoneSurrogate
 * turns an unpaired surrogate into the invalid-encoding error.
 */
#include "foundation/utf16_codec.h"

#include <algorithm>

#include "foundation/utf8_codec.h"

namespace lm {

char16_t TCustomUTF16Codec::UnitAt(const std::uint8_t* p) const {
    // For example, the bytes 12 34 give 0x1234 when big-endian and 0x3412 when little-endian.
    return m_bigEndian ? static_cast<char16_t>((p[0] << 8) | p[1])
                       : static_cast<char16_t>(p[0] | (p[1] << 8));
}

void TCustomUTF16Codec::AppendUnit(std::string& out, char16_t unit) const {
    const char hi = static_cast<char>(unit >> 8);
    const char lo = static_cast<char>(unit & 0xFF);
    out.push_back(m_bigEndian ? hi : lo);
    out.push_back(m_bigEndian ? lo : hi);
}

void TCustomUTF16Codec::Decode(const std::uint8_t* bytes, std::size_t count, std::size_t& produced,
                               std::size_t& consumed, std::size_t outCapacity, char16_t* out,
                               bool atEnd) {
    // The output capacity can cut the run short, and a trailing odd byte is never consumed here.
    const std::size_t units = std::min(count / 2, outCapacity);
    // An odd last byte is an error only when the input is complete and every whole unit fits, so
    // that nothing else is still waiting to be returned first.
    if (atEnd && units == count / 2 && count % 2 != 0) RaiseInvalid();
    for (std::size_t i = 0; i < units; ++i) out[i] = UnitAt(bytes + 2 * i);
    produced = units;
    consumed = 2 * units;
}

void TCustomUTF16Codec::Encode(const char16_t* units, std::size_t count, std::string& out) {
    out.reserve(out.size() + 2 * count);
    for (std::size_t i = 0; i < count; ++i) AppendUnit(out, units[i]);
}

void TCustomUTF16Codec::EncodeChar(char32_t codePoint, std::string& out) {
    if (codePoint > 0x10FFFF) {
        throw EConvertError("Cannot convert $" + HexText(codePoint, 8) + " to " + EncodingName());
    }
    if (IsSurrogate(codePoint) || codePoint == 0xFFFE || codePoint == 0xFFFF) {
        throw EConvertError("$" + HexText(codePoint) + " is not a valid " + EncodingName() +
                            " code point");
    }
    if (codePoint > 0xFFFF) {
        // For example, U+1F600 minus 0x10000 is 0xF600. The high unit is 0xD800 + 0x3D = 0xD83D
        // and the low unit is 0xDC00 + 0x200 = 0xDE00.
        AppendUnit(out, static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10)));
        AppendUnit(out, static_cast<char16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF)));
    } else {
        AppendUnit(out, static_cast<char16_t>(codePoint));
    }
}

std::size_t TCustomUTF16Codec::DecodeChar(const std::uint8_t* bytes, std::size_t count, bool atEnd,
                                          char32_t& codePoint) {
    if (count < 2) {
        if (atEnd) RaiseInvalid();
        return 0;
    }
    codePoint = UnitAt(bytes);
    if (!IsHighSurrogate(codePoint)) return 2;
    // A high surrogate whose next unit has not arrived makes the call wait and return 0. At the
    // end of the input it is returned alone as 2 bytes.
    if (count < 4) return atEnd ? 2 : 0;
    const char16_t low = UnitAt(bytes + 2);
    // A high surrogate not followed by a low one is returned alone, and the next unit is decoded
    // by the following call.
    if (!IsLowSurrogate(low)) return 2;
    codePoint = CombineSurrogates(codePoint, low);
    return 4;
}

char32_t TCustomUTF16Codec::LoneSurrogate(char32_t) {
    RaiseInvalid();
}

const TCodecClass& TUTF16LECodec::Class() {
    static const TCodecClass codecClass{"TUTF16LECodec", "UTF-16LE", &CreateCodec<TUTF16LECodec>};
    return codecClass;
}

const TCodecClass& TUTF16BECodec::Class() {
    static const TCodecClass codecClass{"TUTF16BECodec", "UTF-16BE", &CreateCodec<TUTF16BECodec>};
    return codecClass;
}

}  // namespace lm
