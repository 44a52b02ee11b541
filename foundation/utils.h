// Small helpers shared by both programs: the compiled-in version, the executable's name and
// folder, string cutting, safe file opening, embedded data and a byte scrambler. None of them
// throws: failures give empty or negative results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lm {

struct TVERSION_INFO {
    bool valid = false;
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t release = 0;
    std::uint16_t build = 0;
    bool privateBuild = false;
    std::string shortText;  // major + "." + minor
};

// The program's own version, compiled in (valid is always true).
const TVERSION_INFO& VersionInfo();
// prefix + major + "." + minor + " build " + build, e.g. "v1.2 build 345" (release not shown).
std::string VersionText(std::string_view prefix = {});
std::string VersionText(const TVERSION_INFO& info, std::string_view prefix = {});
// The operating system's name and release, e.g. "Linux 6.1.0-18-amd64".
const std::string& OsVersionText();

// The executable's file name without folder, and its folder ending with '/'; empty when
// /proc/self/exe cannot be read.
std::string ModuleFileName();
std::string ModuleFolder();

// With add: appends ch unless text already ends with it. Without: removes every trailing ch.
// Empty text stays empty.
std::string WithTrailing(std::string_view text, bool add, char ch);

struct TCut {
    std::string first;
    std::string second;
    bool operator==(const TCut&) const = default;
};

// With position < 1: drops leading separators, then {text before the first separator, text
// after it}; without a separator {whole text, ""}. With position >= 1 the cut is made at that
// 1-based character position: {text before it, text after it} (the character itself dropped).
TCut CutToken(std::string_view text, char separator, int position = 0);
// Splits at the last ch: {before, after}; without ch {"", whole text}.
TCut CutAtLast(std::string_view text, char ch);

inline const std::string& Choose(bool flag, const std::string& whenTrue,
                                 const std::string& whenFalse) {
    return flag ? whenTrue : whenFalse;
}

// Opens (with std::ios::out also creates) a file; nullptr instead of an error.
std::unique_ptr<std::fstream> OpenFileStream(const std::string& path, std::ios::openmode mode);
// The size of a regular file, or nothing when it does not exist.
std::optional<std::int64_t> FileSizeOf(const std::string& path);

// Embedded data. Libraries register named byte blobs while the program initialises, e.g.
//   static const lm::TResourceRegistration kSchema("SCHEMAV1", kSchemaV1Text);
// The data must outlive the program (a string literal or a static array).
void RegisterResource(std::string_view name, std::string_view data);
struct TResourceRegistration {
    TResourceRegistration(std::string_view name, std::string_view data) {
        RegisterResource(name, data);
    }
};
// The data registered under name (case-insensitive), or nothing.
std::optional<std::string_view> ResourceData(std::string_view name);
// A stream over that data, or nullptr.
std::unique_ptr<std::istream> ResourceStream(std::string_view name);

// The bytes as upper-case hexadecimal, two digits per byte (digests are written this way).
std::string HexText(const void* bytes, std::size_t count);

// The text with its ASCII letters in upper case, other characters unchanged (login names and
// resource names compare this way, whatever the locale).
std::string UpperAscii(std::string_view text);

// Combines each byte by exclusive-or with a fixed pseudo-random sequence (never with 0 or
// 255); applying it twice gives the input back. Keeps constant strings out of plain view.
std::string Scramble(std::string_view bytes);
inline std::string ScrambledCopy(std::string_view text) {
    return Scramble(text);
}

}  // namespace lm
