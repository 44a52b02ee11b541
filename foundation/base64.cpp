/*
 * Converts between bytes and base64 text using one table built at compile time that gives each
 * byte value its 6-bit value, a white-space mark or an invalid mark. Encoding packs three bytes
 * into a 24-bit group and emits four characters. A final one or two bytes are padded with '='.
 * Decoding shifts in 6 bits per character and flushes three bytes per four characters, then emits
 * whatever whole bytes the leftover characters hold.
 */
#include "foundation/base64.h"

#include <array>
#include <cstdint>

namespace lm {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::int8_t kWhite = -2;
constexpr std::int8_t kInvalid = -1;

// Every entry starts invalid; the 64 alphabet characters then get their index and the four
// white-space characters the skip mark.
constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) entry = kInvalid;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = std::int8_t(i);
    for (unsigned char c : {' ', '\t', '\r', '\n'}) table[c] = kWhite;
    return table;
}

constexpr std::array<std::int8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
    std::string text;
    // Four characters per started group of three bytes: 5 bytes reserve 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = std::uint32_t(std::uint8_t(bytes[i])) << 16 |
                                    std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                                    std::uint8_t(bytes[i + 2]);
        text += kAlphabet[group >> 18 & 63];
        text += kAlphabet[group >> 12 & 63];
        text += kAlphabet[group >> 6 & 63];
        text += kAlphabet[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // A leftover byte 0x4D gives group 0x4D0000, indexes 19 and 16, hence "TQ==".
        std::uint32_t group = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2) group |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        text += kAlphabet[group >> 18 & 63];
        text += kAlphabet[group >> 12 & 63];
        text += rest == 2 ? kAlphabet[group >> 6 & 63] : '=';
        text += '=';
    }
    return text;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int count = 0;  // characters in the current group
    bool padded = false;
    for (const char c : text) {
        const std::int8_t value = kDecode[static_cast<unsigned char>(c)];
        if (value == kWhite) continue;
        // '=' is marked invalid in the table, so it is tested by character first. It only sets
        // padded, so any number of '=' is accepted and the group count decides.
        if (c == '=') {
            padded = true;
            continue;
        }
        // Once padding has been seen, any further data character refuses the whole text.
        if (value == kInvalid || padded) return std::nullopt;
        group = group << 6 | std::uint32_t(value);
        if (++count == 4) {
            bytes += char(group >> 16 & 0xFF);
            bytes += char(group >> 8 & 0xFF);
            bytes += char(group & 0xFF);
            group = 0;
            count = 0;
        }
    }
    // A last group of one character holds no whole byte.
    if (count == 1) return std::nullopt;
    // Two characters carry 12 bits, whose top 8 form one byte. Three carry 18 bits, whose top 16
    // form two bytes.
    if (count == 2) bytes += char(group >> 4 & 0xFF);
    if (count == 3) {
        bytes += char(group >> 10 & 0xFF);
        bytes += char(group >> 2 & 0xFF);
    }
    return bytes;
}

}  // namespace lm
