#include "client/local_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "foundation/sha256_stream.h"
#include "foundation/streams.h"

namespace lm {

namespace {

// 1601-01-01 to 1970-01-01 in 100-nanosecond steps.
constexpr std::int64_t kFileTimeEpochOffset = 116444736000000000LL;

bool UnsafeName(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F || c == '\\';
    });
}

std::int64_t Nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

}  // namespace

bool Unchanged(const TLocalFile& file) {
    struct stat status {};
    return ::lstat(file.full.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           static_cast<std::int64_t>(status.st_size) == file.size &&
           Nanoseconds(status.st_mtim) == file.modifiedNs &&
           Nanoseconds(status.st_ctim) == file.changedNs &&
           static_cast<std::uint64_t>(status.st_ino) == file.inode;
}

std::int64_t UnixNanosecondsToFileTime(std::int64_t nanoseconds) {
    return nanoseconds / 100 + kFileTimeEpochOffset;
}

std::int64_t FileTimeToUnixNanoseconds(std::int64_t fileTime) {
    return (fileTime - kFileTimeEpochOffset) * 100;
}

namespace {

// Lists the folder open as dirFd (which it closes), whose path below the root is relative ("" or
// "a/b/"), into tree; false after setting tree.error. Each entry is looked at with one
// fstatat relative to its folder, links not followed.
bool ScanInto(int dirFd, const std::filesystem::path& root, const std::string& relative,
              TLocalTree& tree, std::vector<std::string>& skipped) {
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        ::close(dirFd);
        tree.error = "cannot read " + (root / relative).string() + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> folders;
    bool ok = true;
    errno = 0;
    for (const dirent* entry; ok && (entry = ::readdir(dir)) != nullptr; errno = 0) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat status {};
        if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            tree.error = "cannot read " + (root / relative / name).string();
            ok = false;
            break;
        }
        if (S_ISDIR(status.st_mode)) {
            folders.push_back(name);
            continue;
        }
        if (!S_ISREG(status.st_mode)) {
            skipped.push_back(relative + name);
            continue;
        }
        if (UnsafeName(name) || UnsafeName(relative)) {
            tree.error = "a file name holds a backslash or a control character: " + relative + name;
            ok = false;
            break;
        }
        TLocalFile& file = tree.files.emplace_back();
        file.full = root / (relative + name);
        file.name = name;
        file.path = relative;
        file.size = static_cast<std::int64_t>(status.st_size);
        file.modifiedNs = Nanoseconds(status.st_mtim);
        file.changedNs = Nanoseconds(status.st_ctim);
        file.inode = static_cast<std::uint64_t>(status.st_ino);
        file.device = static_cast<std::uint64_t>(status.st_dev);
        file.fileTime = UnixNanosecondsToFileTime(file.modifiedNs);
    }
    if (ok && errno != 0) {
        tree.error = "cannot read " + (root / relative).string() + ": " + std::strerror(errno);
        ok = false;
    }
    for (std::size_t i = 0; ok && i < folders.size(); ++i) {
        const int child = ::openat(::dirfd(dir), folders[i].c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            tree.error = "cannot read " + (root / relative / folders[i]).string() + ": " +
                         std::strerror(errno);
            ok = false;
        } else {
            ok = ScanInto(child, root, relative + folders[i] + "/", tree, skipped);
        }
    }
    ::closedir(dir);
    return ok;
}

}  // namespace

TLocalTree ScanFolder(const std::filesystem::path& root, std::vector<std::string>& skipped) {
    TLocalTree tree;
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) {
        tree.error = "not a folder: " + root.string();
        return tree;
    }
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        tree.error = "cannot read " + root.string() + ": " + std::strerror(errno);
        return tree;
    }
    if (!ScanInto(fd, root, "", tree, skipped)) return tree;
    std::sort(tree.files.begin(), tree.files.end(), [](const TLocalFile& a, const TLocalFile& b) {
        return a.path != b.path ? a.path < b.path : a.name < b.name;
    });
    return tree;
}

std::string ShortHash(const std::filesystem::path& file) {
    std::string fullDigest;
    return ShortHash(file, fullDigest);
}

std::string ShortHash(const std::filesystem::path& file, std::string& fullDigest) {
    fullDigest.clear();
    TFileStream stream(file.string(), TFileStream::TMode::kRead);
    if (!stream.IsOpen()) return {};
    TSHA256Stream hashing(stream);
    std::vector<char> buffer(kShortHashBytes);
    std::size_t total = 0;
    bool ended = false;
    while (total < buffer.size()) {
        const std::size_t n = hashing.Read(buffer.data() + total, buffer.size() - total);
        if (n == 0) {
            ended = true;
            break;
        }
        total += n;
    }
    std::string digest = hashing.DigestText();
    if (ended) fullDigest = digest;
    return digest.substr(0, 16);
}

}  // namespace lm
