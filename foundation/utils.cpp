/*
 * Implements the shared helpers. The version and OS texts are built once into function-local
 * statics, and the executable's path is read from /proc/self/exe. Resource names pass through
 * UpperAscii both when registered and when looked up, which makes lookups case-insensitive. A
 * mutex guards that registry. Scramble derives its key stream only from a fixed seed and the
 * byte's position, so applying it a second time restores the input.
 */
#include "foundation/utils.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <sstream>

#include "lm_version.h"

namespace lm {

const TVERSION_INFO& VersionInfo() {
    // This is built once, on the first call, and C++ makes that first initialisation thread-safe.
    static const TVERSION_INFO info = [] {
        TVERSION_INFO v;
        v.valid = true;
        v.major = LM_VERSION_MAJOR;
        v.minor = LM_VERSION_MINOR;
        v.release = LM_VERSION_RELEASE + 0;
        v.build = LM_VERSION_BUILD + 0;
        v.shortText = std::to_string(v.major) + "." + std::to_string(v.minor);
        return v;
    }();
    return info;
}

std::string VersionText(const TVERSION_INFO& info, std::string_view prefix) {
    return std::string(prefix) + std::to_string(info.major) + "." + std::to_string(info.minor) +
           " build " + std::to_string(info.build);
}

std::string VersionText(std::string_view prefix) {
    return VersionText(VersionInfo(), prefix);
}

const std::string& OsVersionText() {
    static const std::string text = [] {
        struct utsname name {};
        // If uname fails, the cached text stays empty for the life of the program.
        if (::uname(&name) != 0) return std::string();
        return std::string(name.sysname) + " " + name.release;
    }();
    return text;
}

namespace {

std::string ExecutablePath() {
    std::string path(4096, '\0');
    // readlink writes no terminator. A result that fills the whole buffer may be truncated, so it
    // is treated as a failure, as an error is.
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || size_t(n) >= path.size()) return {};
    path.resize(size_t(n));
    return path;
}

}  // namespace

std::string ModuleFileName() {
    // Without a '/', CutAtLast puts the whole path in second, so an empty path gives "".
    return CutAtLast(ExecutablePath(), '/').second;
}

std::string ModuleFolder() {
    const std::string path = ExecutablePath();
    // For example, "/opt/lm/bin/tool" gives "/opt/lm/bin/".
    return path.empty() ? std::string() : CutAtLast(path, '/').first + '/';
}

std::string WithTrailing(std::string_view text, bool add, char ch) {
    if (text.empty()) return {};
    std::string result(text);
    if (add) {
        if (result.back() != ch) result += ch;
    } else {
        while (!result.empty() && result.back() == ch) result.pop_back();
    }
    return result;
}

TCut CutToken(std::string_view text, char separator, int position) {
    size_t at;
    if (position < 1) {
        // For example, "::a:b" with ':' becomes "a:b" and is cut at 1, giving {"a", "b"}. Text
        // made only of separators becomes empty, so find returns npos.
        const size_t start = text.find_first_not_of(separator);
        text.remove_prefix(start == std::string_view::npos ? text.size() : start);
        at = text.find(separator);
    } else {
        // For example, position 3 on "abcde" gives at = 2 and so {"ab", "de"}. A position past the
        // end returns the whole text.
        at = size_t(position - 1);
    }
    if (at >= text.size()) return {std::string(text), {}};
    return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

TCut CutAtLast(std::string_view text, char ch) {
    const size_t at = text.rfind(ch);
    if (at == std::string_view::npos) return {{}, std::string(text)};
    return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

std::unique_ptr<std::fstream> OpenFileStream(const std::string& path, std::ios::openmode mode) {
    try {
        auto stream = std::make_unique<std::fstream>(path, mode);
        if (!stream->is_open()) return nullptr;
        return stream;
    } catch (...) {
        // Any exception, such as an allocation failure, also becomes nullptr.
        return nullptr;
    }
}

std::optional<std::int64_t> FileSizeOf(const std::string& path) {
    struct stat st {};
    // Directories and other non-regular files are reported as absent.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::int64_t(st.st_size);
}

std::string UpperAscii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    }
    return upper;
}

// Embedded data.

namespace {

struct TResourceRegistry {
    std::mutex lock;
    std::map<std::string, std::string_view> blobs;  // by upper-case name
};

// Created on first use, so that registrations from any library's static initialisers work.
TResourceRegistry& Resources() {
    static TResourceRegistry registry;
    return registry;
}

}  // namespace

void RegisterResource(std::string_view name, std::string_view data) {
    TResourceRegistry& registry = Resources();
    std::lock_guard lock(registry.lock);
    // A second registration under the same name, in any letter case, replaces the first.
    registry.blobs[UpperAscii(name)] = data;
}

std::optional<std::string_view> ResourceData(std::string_view name) {
    TResourceRegistry& registry = Resources();
    std::lock_guard lock(registry.lock);
    const auto it = registry.blobs.find(UpperAscii(name));
    if (it == registry.blobs.end()) return std::nullopt;
    return it->second;
}

std::unique_ptr<std::istream> ResourceStream(std::string_view name) {
    const auto data = ResourceData(name);
    if (!data) return nullptr;
    // The blob is copied into the stream's own string.
    return std::make_unique<std::istringstream>(std::string(*data), std::ios::binary);
}

// The scrambler: the linear congruential generator seed := seed * 134775813 + 1 (mod 2^32),
// whose next value in 0..n-1 is the high half of the 64-bit product of the new seed and n.
// A local generator with a fixed seed, so no shared generator state is disturbed.

std::string HexText(const void* bytes, std::size_t count) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto* data = static_cast<const unsigned char*>(bytes);
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text += kHex[data[i] >> 4];
        text += kHex[data[i] & 0x0F];
    }
    return text;
}

std::string Scramble(std::string_view bytes) {
    constexpr std::uint32_t kSeed = 0x4C4D5053;
    std::uint32_t seed = kSeed;
    std::string result(bytes);
    for (char& c : result) {
        seed = seed * 134775813u + 1u;
        // The high 32 bits of seed * 254 map the 32-bit seed onto 0..253. For example, seed
        // 0x80000000 gives 127, and adding 1 below makes the key 1..254.
        const auto next = std::uint32_t((std::uint64_t(seed) * 254u) >> 32);  // 0..253
        c = char(static_cast<unsigned char>(c) ^ (next + 1));
    }
    return result;
}

}  // namespace lm
