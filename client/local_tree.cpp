#include "client/local_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

TLocalTree ScanFolder(const std::filesystem::path& root, std::vector<std::string>& skipped) {
    namespace fs = std::filesystem;
    TLocalTree tree;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        tree.error = "not a folder: " + root.string();
        return tree;
    }
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) {
        tree.error = "cannot read " + root.string() + ": " + ec.message();
        return tree;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            tree.error = "cannot read " + root.string() + ": " + ec.message();
            return tree;
        }
        const fs::directory_entry& entry = *it;
        const fs::path relative = entry.path().lexically_relative(root);
        if (entry.is_symlink(ec)) {
            skipped.push_back(relative.string());
            continue;
        }
        if (entry.is_directory(ec)) continue;
        if (!entry.is_regular_file(ec)) {
            skipped.push_back(relative.string());
            continue;
        }
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) != 0) {
            tree.error = "cannot read " + entry.path().string();
            return tree;
        }
        TLocalFile file;
        file.full = entry.path();
        file.name = relative.filename().string();
        for (const fs::path& segment : relative.parent_path()) {
            file.path += segment.string() + "/";
        }
        if (UnsafeName(file.name) || UnsafeName(file.path)) {
            tree.error =
                "a file name holds a backslash or a control character: " + relative.string();
            return tree;
        }
        file.size = static_cast<std::int64_t>(status.st_size);
        file.modifiedNs = Nanoseconds(status.st_mtim);
        file.changedNs = Nanoseconds(status.st_ctim);
        file.inode = static_cast<std::uint64_t>(status.st_ino);
        file.device = static_cast<std::uint64_t>(status.st_dev);
        file.fileTime = UnixNanosecondsToFileTime(file.modifiedNs);
        tree.files.push_back(std::move(file));
    }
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
