#include "client/local_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/sha256_stream.h"
#include "foundation/streams.h"

namespace lm {

namespace {

// 1601-01-01 to 1970-01-01 in 100-nanosecond steps.
constexpr std::int64_t kFileTimeEpochOffset = 116444736000000000LL;

bool UnsafeName(std::string_view text) {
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

// An open folder, closed when the last of its listing and its subfolders' tasks lets go.
struct TOpenFolder {
    DIR* dir = nullptr;
    explicit TOpenFolder(DIR* opened) : dir(opened) {}
    ~TOpenFolder() { ::closedir(dir); }
    TOpenFolder(const TOpenFolder&) = delete;
    TOpenFolder& operator=(const TOpenFolder&) = delete;
};

// A folder to list: name in the open folder parent, its path below the root relative ("" or
// "a/b/"). A folder is opened only when it is listed, so a wide tree holds few folders open.
struct TFolderTask {
    std::shared_ptr<const TOpenFolder> parent;
    std::string name;
    std::string relative;
};

// What one thread found.
struct TScanPart {
    std::vector<TLocalFile> files;
    std::vector<std::string> skipped;
    std::vector<std::string> errors;
};

// Lists the folder of task into part; its subfolders go to folders. False after adding an
// error. Each entry is looked at with one fstatat relative to its folder, links not followed.
bool ListFolder(const TFolderTask& task, const std::filesystem::path& root, TScanPart& part,
                std::vector<TFolderTask>& folders) {
    const std::string& relative = task.relative;
    const int fd = ::openat(::dirfd(task.parent->dir), task.name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* opened = fd < 0 ? nullptr : ::fdopendir(fd);
    if (opened == nullptr) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        part.errors.push_back("cannot read " + (root / relative).string() + ": " +
                              std::strerror(error));
        return false;
    }
    const auto folder = std::make_shared<const TOpenFolder>(opened);
    DIR* dir = folder->dir;
    const bool unsafeFolder = UnsafeName(relative);
    errno = 0;
    for (const dirent* entry; (entry = ::readdir(dir)) != nullptr; errno = 0) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat status {};
        if (::fstatat(::dirfd(dir), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            part.errors.push_back("cannot read " + (root / relative / name).string());
            return false;
        }
        if (S_ISDIR(status.st_mode)) {
            folders.push_back({folder, name, relative + name + "/"});
            continue;
        }
        if (!S_ISREG(status.st_mode)) {
            part.skipped.push_back(relative + name);
            continue;
        }
        if (unsafeFolder || UnsafeName(name)) {
            part.errors.push_back(
                "a file name holds a backslash or a control character: " + relative + name);
            return false;
        }
        TLocalFile& file = part.files.emplace_back();
        file.name = name;
        file.full = root / (relative + file.name);
        file.path = relative;
        file.size = static_cast<std::int64_t>(status.st_size);
        file.modifiedNs = Nanoseconds(status.st_mtim);
        file.changedNs = Nanoseconds(status.st_ctim);
        file.inode = static_cast<std::uint64_t>(status.st_ino);
        file.device = static_cast<std::uint64_t>(status.st_dev);
        file.fileTime = UnixNanosecondsToFileTime(file.modifiedNs);
    }
    if (const int error = errno; error != 0) {
        part.errors.push_back("cannot read " + (root / relative).string() + ": " +
                              std::strerror(error));
        return false;
    }
    return true;
}

// The folders still to list, shared by the listing threads. A thread waits while the queue is
// empty but another thread may still find folders; the listing ends when the queue is empty and
// no thread is listing, or at the first error.
class TFolderQueue final {
public:
    explicit TFolderQueue(TFolderTask first) { m_tasks.push_back(std::move(first)); }

    // The next folder to list; false when the listing is over.
    bool Take(TFolderTask& task) {
        std::unique_lock guard(m_lock);
        m_ready.wait(guard, [&] { return m_failed || !m_tasks.empty() || m_listing == 0; });
        if (m_failed || m_tasks.empty()) return false;
        task = std::move(m_tasks.back());
        m_tasks.pop_back();
        ++m_listing;
        return true;
    }

    // A folder taken is listed: its subfolders join the queue.
    void Done(std::vector<TFolderTask>& folders, bool ok) {
        {
            std::lock_guard guard(m_lock);
            --m_listing;
            m_failed = m_failed || !ok;
            for (TFolderTask& folder : folders) m_tasks.push_back(std::move(folder));
        }
        folders.clear();
        m_ready.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::vector<TFolderTask> m_tasks;
    int m_listing = 0;
    bool m_failed = false;
};

void ListFolders(TFolderQueue& queue, const std::filesystem::path& root, TScanPart& part) {
    std::vector<TFolderTask> folders;
    for (TFolderTask task; queue.Take(task);) {
        const bool ok = ListFolder(task, root, part, folders);
        queue.Done(folders, ok);
    }
}

}  // namespace

TLocalTree ScanFolder(const std::filesystem::path& root, std::vector<std::string>& skipped) {
    TLocalTree tree;
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) {
        tree.error = "not a folder: " + root.string();
        return tree;
    }
    DIR* top = ::opendir(root.c_str());
    if (top == nullptr) {
        tree.error = "cannot read " + root.string() + ": " + std::strerror(errno);
        return tree;
    }
    // Folders are listed on a few threads: looking at each entry is a system call, and a tree
    // of many folders lists in a fraction of the time.
    TFolderQueue queue({std::make_shared<const TOpenFolder>(top), ".", ""});
    const unsigned helpers = std::min(3U, std::max(1U, std::thread::hardware_concurrency()) - 1);
    std::vector<TScanPart> parts(helpers + 1);
    std::vector<std::thread> threads;
    for (unsigned i = 1; i <= helpers; ++i) {
        threads.emplace_back([&, i] { ListFolders(queue, root, parts[i]); });
    }
    ListFolders(queue, root, parts[0]);
    for (std::thread& thread : threads) thread.join();

    std::vector<std::string> errors;
    std::size_t count = 0;
    for (TScanPart& part : parts) {
        errors.insert(errors.end(), part.errors.begin(), part.errors.end());
        count += part.files.size();
    }
    if (!errors.empty()) {
        // The same error whichever thread met it first.
        tree.error = *std::min_element(errors.begin(), errors.end());
        return tree;
    }
    tree.files.reserve(count);
    const std::size_t skippedBefore = skipped.size();
    for (TScanPart& part : parts) {
        std::move(part.files.begin(), part.files.end(), std::back_inserter(tree.files));
        std::move(part.skipped.begin(), part.skipped.end(), std::back_inserter(skipped));
    }
    std::sort(tree.files.begin(), tree.files.end(), [](const TLocalFile& a, const TLocalFile& b) {
        return a.path != b.path ? a.path < b.path : a.name < b.name;
    });
    std::sort(skipped.begin() + static_cast<std::ptrdiff_t>(skippedBefore), skipped.end());
    return tree;
}

bool OnFileSystem(const std::filesystem::path& folder, std::initializer_list<unsigned long> types) {
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0) return false;
    return std::find(types.begin(), types.end(), static_cast<unsigned long>(info.f_type)) !=
           types.end();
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
