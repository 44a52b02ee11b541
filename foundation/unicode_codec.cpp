/*
 * Implements the decoding and encoding loops that all codecs share, on top of two per-encoding
 * primitives, DecodeChar and EncodeChar. Bulk Decode and DecodeUtf8 walk a buffer one character at
 * a time. ReadChar pulls bytes from the read handler into a small pending buffer, while WriteChar
 * and WriteLine push encoded bytes to the write handler. In every decoding path, a lone surrogate
 * from DecodeChar goes through LoneSurrogate.
 */
#include "foundation/unicode_codec.h"

#include <cstdio>
#include <cstring>

#include "foundation/utf8_codec.h"

namespace lm {

std::string HexText(std::uint32_t value, int minDigits) {
    char buffer[16];
    // %0*X takes the digit count as an argument, e.g. value 255 with minDigits 4 gives "00FF".
    std::snprintf(buffer, sizeof buffer, "%0*X", minDigits, static_cast<unsigned>(value));
    return buffer;
}

void TCustomUnicodeCodec::RaiseInvalid() const {
    throw EConvertError(std::string("Invalid ") + EncodingName() + " encoding");
}

char32_t TCustomUnicodeCodec::LoneSurrogate(char32_t) {
    return 0xFFFD;
}

TCodecChar TCustomUnicodeCodec::ReadRawChar() {
    bool sourceEnded = false;
    for (;;) {
        // Pending bytes are decoded first. DecodeChar returns 0 while a sequence is incomplete;
        // once the source has ended, sourceEnded makes an incomplete tail an error.
        if (m_pendingCount > 0) {
            char32_t cp = 0;
            const std::size_t used = DecodeChar(m_pending, m_pendingCount, sourceEnded, cp);
            if (used > 0) {
                m_pendingCount -= used;
                // memmove is used because source and destination overlap.
                std::memmove(m_pending, m_pending + used, m_pendingCount);
                return {IsSurrogate(cp) ? LoneSurrogate(cp) : cp, used};
            }
        } else if (sourceEnded) {
            return {};
        }
        // One byte at a time: whatever follows the character stays with the handler.
        const std::size_t got = m_pendingCount < sizeof m_pending && m_readBytes
                                    ? m_readBytes(m_pending + m_pendingCount, 1)
                                    : std::size_t{0};
        // A zero read, a full pending buffer or a missing handler all count as the end of the
        // source, and the loop then retries DecodeChar with sourceEnded true.
        if (got == 0) sourceEnded = true;
        m_pendingCount += got;
    }
}

TCodecChar TCustomUnicodeCodec::ReadChar() {
    TCodecChar c;
    if (m_hasReadAhead) {
        c = m_readAhead;
        m_hasReadAhead = false;
    } else {
        c = ReadRawChar();
    }
    // CR is delivered as LF. A following LF is absorbed and its bytes added, e.g. CR LF in UTF-8
    // gives one LF with bytesUsed 2; any other character is held for the next ReadChar.
    if (m_readLineFeed == TReadLineFeed::kToLF && c.bytesUsed > 0 && c.codePoint == U'\r') {
        const TCodecChar next = ReadRawChar();
        if (next.bytesUsed > 0 && next.codePoint == U'\n') {
            c.bytesUsed += next.bytesUsed;
        } else if (next.bytesUsed > 0) {
            m_readAhead = next;
            m_hasReadAhead = true;
        }
        c.codePoint = U'\n';
    }
    return c;
}

void TCustomUnicodeCodec::WriteChar(char32_t codePoint) {
    std::string bytes;
    // Encoding happens before the handler check, so an unencodable character throws even when no
    // handler is set.
    EncodeChar(codePoint, bytes);
    if (m_writeBytes) {
        m_writeBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
}

void TCustomUnicodeCodec::WriteLine(char32_t codePoint) {
    if (codePoint != U'\n') return WriteChar(codePoint);
    switch (m_writeLineFeed) {
        case TWriteLineFeed::kLF:
            WriteChar(U'\n');
            break;
        case TWriteLineFeed::kCR:
            WriteChar(U'\r');
            break;
        case TWriteLineFeed::kCRLF:
            WriteChar(U'\r');
            WriteChar(U'\n');
            break;
    }
}

void TCustomUnicodeCodec::Decode(const std::uint8_t* bytes, std::size_t count,
                                 std::size_t& produced, std::size_t& consumed,
                                 std::size_t outCapacity, char16_t* out, bool atEnd) {
    std::size_t in = 0;
    std::size_t written = 0;
    while (in < count) {
        char32_t cp = 0;
        const std::size_t used = DecodeChar(bytes + in, count - in, atEnd, cp);
        if (used == 0) break;
        if (IsSurrogate(cp)) cp = LoneSurrogate(cp);
        // Above U+FFFF a surrogate pair is written. E.g. for U+1F600: 0x1F600 - 0x10000 = 0xF600;
        // the high unit is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
        if (cp > 0xFFFF) {
            // A pair never splits across calls: with only one unit of room left, the loop stops
            // before consuming the character.
            if (written + 2 > outCapacity) break;
            out[written++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out[written++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            if (written + 1 > outCapacity) break;
            out[written++] = static_cast<char16_t>(cp);
        }
        in += used;
    }
    produced = written;
    consumed = in;
}

std::size_t TCustomUnicodeCodec::DecodeUtf8(const std::uint8_t* bytes, std::size_t count,
                                            std::string& out, bool atEnd) {
    std::size_t in = 0;
    while (in < count) {
        char32_t cp = 0;
        const std::size_t used = DecodeChar(bytes + in, count - in, atEnd, cp);
        if (used == 0) break;
        AppendUtf8(out, IsSurrogate(cp) ? LoneSurrogate(cp) : cp);
        in += used;
    }
    return in;
}

void TCustomUnicodeCodec::Encode(const char16_t* units, std::size_t count, std::string& out) {
    for (std::size_t i = 0; i < count; ++i) {
        char32_t cp = units[i];
        // A high surrogate followed by a low one becomes one code point; a lone unit of either
        // kind reaches EncodeChar unchanged.
        if (IsHighSurrogate(cp) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
            cp = CombineSurrogates(cp, units[++i]);
        }
        EncodeChar(cp, out);
    }
}

}  // namespace lm
