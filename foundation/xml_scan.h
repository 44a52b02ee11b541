// Byte searches of the XML parser: the first of one or two marker bytes in a range, or the end
// of a name, sixteen bytes at a time where SSE2 is available (always on x86-64), so that text
// runs, tag bodies and names are scanned without a call or a branch per byte.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lm {

// The first byte in [p, end) equal to a or b; end when there is none.
inline const char* FindEither(const char* p, const char* end, char a, char b) {
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a);
    const __m128i vb = _mm_set1_epi8(b);
    while (end - p >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int mask =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, va), _mm_cmpeq_epi8(chunk, vb)));
        if (mask != 0) return p + __builtin_ctz(unsigned(mask));
        p += 16;
    }
#endif
    for (; p < end; ++p)
        if (*p == a || *p == b) return p;
    return end;
}

// The first byte in [p, end) equal to c; end when there is none.
inline const char* FindChar(const char* p, const char* end, char c) {
    return FindEither(p, end, c, c);
}

// True for the bytes that end a name in a plain tag: blanks and control characters (at or
// below U+0020) and " / = > ?.
inline bool IsNameStop(char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '/' || c == '=' || c == '>' ||
           c == '?';
}

// The first name-ending byte (IsNameStop) in [p, end); end when there is none.
inline const char* FindNameStop(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('/');
    const __m128i equals = _mm_set1_epi8('=');
    const __m128i three = _mm_set1_epi8(2);  // "=", ">" and "?" are consecutive
    while (end - p >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(chunk, space), chunk);
        const __m128i offset = _mm_sub_epi8(chunk, equals);
        const __m128i ends = _mm_cmpeq_epi8(_mm_min_epu8(offset, three), offset);
        const __m128i marks =
            _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, slash));
        const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(low, ends), marks));
        if (mask != 0) return p + __builtin_ctz(unsigned(mask));
        p += 16;
    }
#endif
    for (; p < end; ++p)
        if (IsNameStop(*p)) return p;
    return end;
}

}  // namespace lm
