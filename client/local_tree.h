// The files of a folder as lmps uploads them: every regular file below the folder, with its
// path relative to it in the server's form (folder segments joined by '/', ending with '/', empty
// at the top), its size, modification time and short hash (doc/lmps.md).
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace lm {

struct TLocalFile {
    std::filesystem::path full;  // where it is on this machine
    std::string path;            // "" or "a/b/"
    std::string name;
    std::int64_t size = 0;
    std::int64_t fileTime = 0;    // modification time as a 64-bit file time
    std::int64_t modifiedNs = 0;  // modification and status change times, nanoseconds since 1970
    std::int64_t changedNs = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    std::string smallHash;  // filled by ShortHash
};

struct TLocalTree {
    std::vector<TLocalFile> files;  // sorted by path, then name
    std::string error;              // set when the folder cannot be read or holds unsafe names
};

// Every regular file below root, symbolic links not followed (they are skipped, with their paths
// in skipped). Fails on a name the server would hand back unsafe (a backslash or a control
// character), so no revision is made that cannot be downloaded again.
TLocalTree ScanFolder(const std::filesystem::path& root, std::vector<std::string>& skipped);

// Nanoseconds since 1970 as a 64-bit file time: 100-nanosecond steps since 1601-01-01 UTC, the unit
// of the file records' dates.
std::int64_t UnixNanosecondsToFileTime(std::int64_t nanoseconds);
std::int64_t FileTimeToUnixNanoseconds(std::int64_t fileTime);

// True while the file still has the size and times it was listed with: a write, a truncation
// or a replacement since then changes its status change time at least.
bool Unchanged(const TLocalFile& file);

// The short hash of a file: the first 16 hexadecimal digits (upper case) of the SHA-256 of its
// first 64 KiB (of the whole file when shorter). Empty when the file cannot be read.
inline constexpr std::size_t kShortHashBytes = 64 * 1024;
std::string ShortHash(const std::filesystem::path& file);
// The same; when the file ends within its first 64 KiB, fullDigest gets the SHA-256 of the
// whole file (64 hexadecimal digits, upper case), else it is emptied.
std::string ShortHash(const std::filesystem::path& file, std::string& fullDigest);

// True when folder lies on a file system of one of the types (statfs f_type, <linux/magic.h>).
bool OnFileSystem(const std::filesystem::path& folder, std::initializer_list<unsigned long> types);

}  // namespace lm
