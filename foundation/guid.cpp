/*
 * Creates, formats and parses 128-bit GUIDs held as 16 bytes in text order. New fills every byte
 * from the kernel's random source and then stamps the version-4 bits. NewMany builds a whole batch
 * from one random read and one millisecond timestamp, in the version 7 layout, with a running
 * counter that keeps the batch distinct and ascending. Format and ParseBare convert between the
 * bytes and the 36-character dashed hex form, which ToString braces, ToUuidString leaves bare, and
 * the two parse functions accept.
 */
#include "foundation/guid.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <random>

namespace lm {
namespace {

// Gives the value of one hex digit in either case, or -1 for any other character, which makes
// ParseBare reject the text.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (36 characters).
std::optional<TGUID> ParseBare(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    TGUID g;
    size_t byte = 0;
    // Dashes must sit at offsets 8, 13, 18 and 23. Every group between them has an even length, so
    // each pair read at i and i+1 lies inside one group and the loop fills exactly 16 bytes.
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = HexValue(text[i]);
        const int lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        g.bytes[byte++] = std::uint8_t(hi * 16 + lo);
        i += 2;
    }
    return g;
}

// A dash goes before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 grouping; each byte yields its
// high nibble and then its low one, so 0xA5 becomes "A5" or "a5".
std::string Format(const TGUID& g, bool upper) {
    static const char* const kUpper = "0123456789ABCDEF";
    static const char* const kLower = "0123456789abcdef";
    const char* digits = upper ? kUpper : kLower;
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[g.bytes[i] >> 4]);
        out.push_back(digits[g.bytes[i] & 15]);
    }
    return out;
}

}  // namespace

namespace {

void FillRandom(std::uint8_t* bytes, std::size_t count) {
    std::size_t filled = 0;
    while (filled < count) {
        // getrandom may return fewer bytes than asked, so the loop continues from where the last
        // call stopped.
        const ssize_t n = getrandom(bytes + filled, count - filled, 0);
        if (n <= 0) {
            // getrandom does not fail once the pool is ready; fall back anyway.
            std::random_device rd;
            for (; filled < count; ++filled) bytes[filled] = std::uint8_t(rd());
            break;
        }
        filled += size_t(n);
    }
}

void MarkVersion4(TGUID& g) {
    // Sets the top nibble of byte 6 to 4 (version) and the top two bits of byte 8 to binary 10
    // (variant), leaving the other 122 bits random.
    g.bytes[6] = std::uint8_t((g.bytes[6] & 0x0F) | 0x40);
    g.bytes[8] = std::uint8_t((g.bytes[8] & 0x3F) | 0x80);
}

}  // namespace

TGUID TGUID::New() {
    TGUID g;
    FillRandom(g.bytes.data(), g.bytes.size());
    MarkVersion4(g);
    return g;
}

std::vector<TGUID> TGUID::NewMany(std::size_t count) {
    std::array<std::uint8_t, 10> random{};
    FillRandom(random.data(), random.size());
    // Bytes 0 to 5 take the low 48 bits of this one timestamp, most significant first, so the text
    // order follows the time.
    const auto milliseconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    // The counter starts in the lower half of its 62 bits, so that it cannot wrap.
    std::uint64_t counter = 0;
    for (int i = 2; i < 10; ++i) counter = (counter << 8) | random[static_cast<std::size_t>(i)];
    // The mask keeps 61 bits, so even after every increment of the batch the counter stays below
    // bit 62, clear of the variant bits combined with it.
    counter &= (std::uint64_t{1} << 61) - 1;
    std::vector<TGUID> guids(count);
    for (TGUID& g : guids) {
        for (int i = 0; i < 6; ++i) {
            g.bytes[static_cast<std::size_t>(i)] = std::uint8_t(milliseconds >> (40 - 8 * i));
        }
        // Version 7 goes in the top nibble of byte 6; random bytes 0 and 1 fill the other 12 bits,
        // the same for the whole batch.
        g.bytes[6] = std::uint8_t(0x70 | (random[0] & 0x0F));
        g.bytes[7] = random[1];
        // The variant bits 10 sit on top and the counter below, written big-endian into bytes 8 to
        // 15, so consecutive GUIDs differ by one in their last bytes.
        const std::uint64_t low = (std::uint64_t{0x2} << 62) | counter++;
        for (int i = 0; i < 8; ++i) {
            g.bytes[static_cast<std::size_t>(8 + i)] = std::uint8_t(low >> (56 - 8 * i));
        }
    }
    return guids;
}

bool TGUID::IsNull() const {
    return *this == TGUID{};
}

std::string TGUID::ToString() const {
    // Built in place: GCC 12 warns falsely (-Wrestrict) on "{" + text + "}" at -O3.
    std::string out;
    out.reserve(38);
    out.push_back('{');
    out.append(Format(*this, true));
    out.push_back('}');
    return out;
}

std::string TGUID::ToUuidString() const {
    return Format(*this, false);
}

std::optional<TGUID> ParseGUID(std::string_view text) {
    // Only the exact braced length is accepted, so a bare uuid text gives nothing here.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
    return ParseBare(text.substr(1, 36));
}

std::optional<TGUID> ParseUuid(std::string_view text) {
    // The braces are stripped only when both are present at length 38; any other text must be the
    // bare 36 characters.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    return ParseBare(text);
}

}  // namespace lm
