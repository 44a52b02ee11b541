/*
 * Decodes and encodes UTF-8 for TUTF8Codec. LeadOf gives, for each lead byte, the sequence length
 * and the allowed range of the second byte. Utf8DecodeChar uses it to check and decode one
 * character and to join a 3-byte high surrogate with a 3-byte low one. AsciiRun and
 * Utf8CleanPrefix measure how much input can pass through unchanged. Decode (to UTF-16 units) and
 * DecodeUtf8 (to UTF-8 text) take the fast paths and call Utf8DecodeChar only at other bytes. Both
 * stop early at a cut-off sequence when the input is not yet complete.
 */
#include "foundation/utf8_codec.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lm {
namespace {

// This mask holds the high bit of each byte of a 64-bit word, so a word ANDed with it is zero only
// when all eight bytes are ASCII.
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Length and allowed range of the second byte for a lead byte (Unicode's table of
// well-formed sequences); length 0 for a byte that cannot start a sequence.
struct TLead {
    std::uint8_t length;
    std::uint8_t lo;
    std::uint8_t hi;
};

inline TLead LeadOf(std::uint8_t b) {
    if (b < 0xC2) return {0, 0, 0};  // ASCII is handled by callers; 80-C1 never lead
    if (b < 0xE0) return {2, 0x80, 0xBF};
    // After E0 the second byte must be A0 or more, which rejects overlong 3-byte forms of values
    // below U+0800.
    if (b < 0xF0) return {3, static_cast<std::uint8_t>(b == 0xE0 ? 0xA0 : 0x80), 0xBF};
    if (b < 0xF5) {
        // After F0 the second byte must be at least 90, which rejects overlong 4-byte forms. After
        // F4 it is capped at 8F, which keeps values at or below U+10FFFF.
        return {4, static_cast<std::uint8_t>(b == 0xF0 ? 0x90 : 0x80),
                static_cast<std::uint8_t>(b == 0xF4 ? 0x8F : 0xBF)};
    }
    return {0, 0, 0};
}

inline bool IsContinuation(std::uint8_t b) {
    return (b & 0xC0) == 0x80;
}

[[noreturn]] void RaiseInvalidUtf8() {
    throw EConvertError("Invalid UTF-8 encoding");
}

inline std::uint64_t Load8(const std::uint8_t* p) {
    std::uint64_t word;
    // memcpy allows an unaligned 8-byte load.
    std::memcpy(&word, p, sizeof word);
    return word;
}

// The number of ASCII bytes at the start of bytes[0, count): 64 bytes per step through long
// runs, then 16 at a time up to the first byte with its high bit set.
std::size_t AsciiRun(const std::uint8_t* bytes, std::size_t count) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const auto load = [bytes](std::size_t at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    };
    // ORing four 16-byte loads and testing them once skips 64 ASCII bytes per check.
    while (i + 64 <= count) {
        const __m128i any = _mm_or_si128(_mm_or_si128(load(i), load(i + 16)),
                                         _mm_or_si128(load(i + 32), load(i + 48)));
        if (_mm_movemask_epi8(any) != 0) break;
        i += 64;
    }
    while (i + 16 <= count) {
        const int mask = _mm_movemask_epi8(load(i));
        // movemask sets bit k when byte k has its high bit set, so the count of trailing zeros is
        // the offset of the first non-ASCII byte.
        if (mask != 0) return i + std::size_t(__builtin_ctz(unsigned(mask)));
        i += 16;
    }
#else
    while (i + 8 <= count && (Load8(bytes + i) & kHighBits) == 0) i += 8;
#endif
    while (i < count && bytes[i] < 0x80) ++i;
    return i;
}

}  // namespace

std::size_t Utf8CleanPrefix(const std::uint8_t* bytes, std::size_t count) {
    std::size_t i = 0;
    for (;;) {
        i += AsciiRun(bytes + i, count - i);
        if (i >= count) return count;
        const std::uint8_t b0 = bytes[i];
        TLead lead = LeadOf(b0);
        // A byte that cannot lead, or a sequence cut off by count, ends the clean prefix. The
        // caller's Utf8DecodeChar then raises an error or waits for more input.
        if (lead.length == 0 || count - i < lead.length) return i;
        if (b0 == 0xED) lead.hi = 0x9F;  // 3-byte surrogates need rewriting
        if (bytes[i + 1] < lead.lo || bytes[i + 1] > lead.hi) return i;
        for (std::size_t k = 2; k < lead.length; ++k) {
            if (!IsContinuation(bytes[i + k])) return i;
        }
        i += lead.length;
    }
}

std::size_t Utf8DecodeChar(const std::uint8_t* p, std::size_t count, bool atEnd,
                           char32_t& codePoint) {
    const std::uint8_t b0 = p[0];
    if (b0 < 0x80) {
        codePoint = b0;
        return 1;
    }
    const TLead lead = LeadOf(b0);
    if (lead.length == 0) RaiseInvalidUtf8();
    for (std::size_t k = 1; k < lead.length; ++k) {
        if (k >= count) {
            if (atEnd) RaiseInvalidUtf8();
            return 0;  // kept for the next call
        }
        const std::uint8_t lo = k == 1 ? lead.lo : 0x80;
        const std::uint8_t hi = k == 1 ? lead.hi : 0xBF;
        if (p[k] < lo || p[k] > hi) RaiseInvalidUtf8();
    }
    // Keeps the lead byte's payload bits, masking with 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For example, C3 A9 gives 0xC3 & 0x1F = 3, and (3 << 6) | 0x29 = 0xE9.
    char32_t cp = b0 & (0x7F >> lead.length);
    for (std::size_t k = 1; k < lead.length; ++k) cp = (cp << 6) | (p[k] & 0x3F);
    codePoint = cp;
    if (!IsHighSurrogate(cp)) return lead.length;

    // A high surrogate in 3-byte form: combine it with a following 3-byte low surrogate.
    const std::size_t rest = count - 3;
    // Only a 3-byte sequence ED A0-AF xx reaches this point, so count is at least 3. Each check
    // below returns 0 (wait for more input) when bytes run out before the low half is confirmed.
    // It returns 3 (a lone high surrogate) once the next bytes cannot be a low surrogate.
    if (rest == 0) return atEnd ? 3 : 0;
    if (p[3] != 0xED) return 3;
    if (rest < 2) return atEnd ? 3 : 0;
    if (p[4] < 0xB0 || p[4] > 0xBF) return 3;
    if (rest < 3) return atEnd ? 3 : 0;
    if (!IsContinuation(p[5])) return 3;
    // For example, ED B0 80 gives 0xD000 | (0x30 << 6) | 0 = 0xDC00.
    const char32_t low = 0xD000 | ((p[4] & 0x3F) << 6) | (p[5] & 0x3F);
    codePoint = CombineSurrogates(cp, low);
    return 6;
}

const TCodecClass& TUTF8Codec::Class() {
    static const TCodecClass codecClass{"TUTF8Codec", "UTF-8", &CreateCodec<TUTF8Codec>};
    return codecClass;
}

std::size_t TUTF8Codec::DecodeChar(const std::uint8_t* bytes, std::size_t count, bool atEnd,
                                   char32_t& codePoint) {
    return Utf8DecodeChar(bytes, count, atEnd, codePoint);
}

void TUTF8Codec::Decode(const std::uint8_t* bytes, std::size_t count, std::size_t& produced,
                        std::size_t& consumed, std::size_t outCapacity, char16_t* out, bool atEnd) {
    std::size_t in = 0;
    std::size_t written = 0;
    while (in < count) {
        while (in + 8 <= count && written + 8 <= outCapacity &&
               (Load8(bytes + in) & kHighBits) == 0) {
            for (int k = 0; k < 8; ++k) out[written + k] = bytes[in + k];
            in += 8;
            written += 8;
        }
        if (in >= count || written >= outCapacity) break;
        if (bytes[in] < 0x80) {
            out[written++] = bytes[in++];
            continue;
        }
        char32_t cp = 0;
        const std::size_t used = Utf8DecodeChar(bytes + in, count - in, atEnd, cp);
        // A sequence cut off before the end of the input stops the loop, and its bytes stay
        // unconsumed for the next call.
        if (used == 0) break;
        if (cp > 0xFFFF) {
            // A character above U+FFFF needs two units. With one slot left the loop stops before
            // consuming it, so the next call decodes it.
            if (written + 2 > outCapacity) break;
            out[written++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out[written++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            // A lone surrogate, which only a 3-byte form can give, is written as U+FFFD.
            out[written++] = static_cast<char16_t>(IsSurrogate(cp) ? 0xFFFD : cp);
        }
        in += used;
    }
    produced = written;
    consumed = in;
}

std::size_t TUTF8Codec::DecodeUtf8(const std::uint8_t* bytes, std::size_t count, std::string& out,
                                   bool atEnd) {
    std::size_t in = 0;
    while (in < count) {
        // Clean runs are copied unchanged. Only sequences that fail the clean check, such as
        // 3-byte surrogates, go through Utf8DecodeChar.
        const std::size_t clean = Utf8CleanPrefix(bytes + in, count - in);
        out.append(reinterpret_cast<const char*>(bytes + in), clean);
        in += clean;
        if (in == count) break;
        char32_t cp = 0;
        const std::size_t used = Utf8DecodeChar(bytes + in, count - in, atEnd, cp);
        if (used == 0) break;
        // A joined pair is re-encoded as 4 bytes, and a lone surrogate becomes U+FFFD.
        AppendUtf8(out, IsSurrogate(cp) ? 0xFFFD : cp);
        in += used;
    }
    // The return value is the number of bytes consumed. It is less than count when a sequence was
    // cut off and the input is not at its end.
    return in;
}

void TUTF8Codec::EncodeChar(char32_t codePoint, std::string& out) {
    if (codePoint > 0x10FFFF) {
        throw EConvertError("Cannot convert $" + HexText(codePoint, 8) + " to UTF-8");
    }
    AppendUtf8(out, IsSurrogate(codePoint) ? 0xFFFD : codePoint);
}

}  // namespace lm
