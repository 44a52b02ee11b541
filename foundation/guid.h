// A 128-bit GUID, written everywhere in the braced upper-case registry form of 38 characters:
// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}. PostgreSQL's uuid text form is the same digits,
// lower-case and without braces.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lm {

struct TGUID {
    // The bytes in text order (the first byte is the first two hex digits).
    std::array<std::uint8_t, 16> bytes{};

    // A random (version 4) GUID from the kernel's random source.
    static TGUID New();
    // count random GUIDs from one read of the kernel's random source (one read per GUID costs
    // more than the rest of listing a file).
    static std::vector<TGUID> NewMany(std::size_t count);
    bool IsNull() const;
    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
    std::string ToString() const;
    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", for uuid parameters.
    std::string ToUuidString() const;

    auto operator<=>(const TGUID&) const = default;
    bool operator==(const TGUID&) const = default;
};

// Parses the braced form (exactly 38 characters, either case). Nothing on any other text.
std::optional<TGUID> ParseGUID(std::string_view text);
// Parses PostgreSQL's uuid text (36 characters, with or without braces).
std::optional<TGUID> ParseUuid(std::string_view text);

}  // namespace lm
