/*
 * Maps content to files on disk: finished content lives under the storage folder as <first hash
 * digit>/<HASH>-<hex size>, and partial uploads live in temp/ as <short hash>-<8-digit hex size>.
 * Uploads are written at a temp path, guarded across processes by LockTempFile, and moved into the
 * store by MoveTempToStore or MoveGroupToStore, which flush the file data, then rename, then flush
 * the folder entry. Start creates the storage folder and clears temp/, sparing the files named by
 * an earlier KeepTempFiles call. Renames and deletes are retried as SetRetryPolicy sets.
 */
#include "filestore/file_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "foundation/log_file.h"

namespace lm {
namespace {

namespace fs = std::filesystem;

// A command-line argument with this prefix, matched in any case, overrides the StoragePath
// setting.
constexpr std::string_view kStoragePathOption = "STORAGEPATH:";
constexpr std::size_t kHashLength = 64;
// Upper bound on a short hash, which becomes part of a temp file name.
constexpr std::size_t kMaxShortHashLength = 128;

// Paths are later built by plain concatenation, so the root must end in "/"; an empty path stays
// empty and means no storage.
std::string WithTrailingSlash(std::string path) {
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    return path;
}

bool StartsWithNoCase(std::string_view text, std::string_view upperPrefix) {
    if (text.size() < upperPrefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < upperPrefix.size(); ++i) {
        // The prefix must already be upper case; only the text is folded.
        if (std::toupper(static_cast<unsigned char>(text[i])) != upperPrefix[i]) {
            return false;
        }
    }
    return true;
}

// Sizes are written as the two's-complement bit pattern, so every value gives a plain name.
std::string HexSize(std::int64_t size, int minDigits) {
    char text[24];
    // For example 255 gives FF with one minimum digit and 000000FF with eight; -1 gives
    // FFFFFFFFFFFFFFFF.
    std::snprintf(text, sizeof text, "%0*llX", minDigits,
                  static_cast<unsigned long long>(static_cast<std::uint64_t>(size)));
    return text;
}

// Runs `attempt` until it succeeds: after a first failure (reported to `onFirstFailure`) up to
// `count` more times, each after `pause`. Returns the number of retries it took, or -1.
template <typename TAttempt, typename TOnFailure>
int Retry(std::chrono::milliseconds pause, int count, TAttempt attempt, TOnFailure onFirstFailure) {
    // With count 2 there are up to three attempts in all, returning 0, 1, 2 or -1; onFirstFailure
    // runs at most once.
    if (attempt()) {
        return 0;
    }
    onFirstFailure();
    for (int retry = 1; retry <= count; ++retry) {
        std::this_thread::sleep_for(pause);
        if (attempt()) {
            return retry;
        }
    }
    return -1;
}

// Flushes a file's or a folder's data and entry list to disk. False when it cannot be opened or
// the flush fails.
bool SyncPath(const std::string& path, bool folder) {
    // A folder has to be opened to fsync it, which is how a rename or a new entry in it is made
    // durable.
    const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

TFileStore::TTempFileLock::~TTempFileLock() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void TFileStore::TTempFileLock::StartWriteback(std::int64_t offset, std::int64_t length) const {
    // Only starts writeback of the range and does not wait for it; a non-positive length or no
    // descriptor does nothing.
    if (m_fd >= 0 && length > 0) {
        ::sync_file_range(m_fd, offset, length, SYNC_FILE_RANGE_WRITE);
    }
}

TFileStore::TTempFileLock& TFileStore::TTempFileLock::operator=(TTempFileLock&& other) noexcept {
    if (this != &other) {
        // Closing the current descriptor first also drops any flock taken through it.
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

TFileStore::TTempFileLock TFileStore::LockTempFile(const std::string& path) const {
    // A holder may rename its file into the store between our open and our flock; then the
    // lock we got is on a file no longer at path, and we try again on the new one.
    constexpr int kAttempts = 3;
    // An empty path skips the loop and yields an empty lock.
    for (int attempt = 0; attempt < kAttempts && !path.empty(); ++attempt) {
        // O_CREAT lets the lock be taken before the upload has written anything.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            return {};
        }
        TTempFileLock lock(fd);
        // Non-blocking: when another holder has the lock, an empty lock is returned at once
        // instead of waiting.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            return {};
        }
        struct stat held {};
        struct stat named {};
        // Same device and inode means the locked file is still the one named by path; otherwise
        // the lock object goes out of scope, its descriptor is closed, and the next attempt
        // reopens the path, creating it afresh if it was renamed away.
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            return lock;
        }
    }
    // Three mismatches in a row also give an empty lock.
    return {};
}

TFileStore::TFileStore(const std::vector<std::string>& arguments)
    : TFileStore(TSettingsFile::Load("lmProjectServer"), arguments) {}

// The storage path is fixed here; the folder itself is created only by Start.
TFileStore::TFileStore(const TSettingsFile& settings, const std::vector<std::string>& arguments)
    : m_storagePath(ResolveStoragePath(settings.Get("StoragePath"), arguments)) {}

std::string TFileStore::ResolveStoragePath(std::string_view setting,
                                           const std::vector<std::string>& arguments) {
    std::string path(setting);
    // Every matching argument is applied in turn, so the last one wins over earlier ones and over
    // the setting.
    for (const std::string& argument : arguments) {
        if (!StartsWithNoCase(argument, kStoragePathOption)) {
            continue;
        }
        std::string_view text = std::string_view(argument).substr(kStoragePathOption.size());
        // Quotes are stripped only from text of two or more characters, each side on its own:
        // storagepath:"/data" gives /data/, while a lone " stays as the path.
        if (text.size() >= 2) {
            if (text.front() == '"') {
                text.remove_prefix(1);
            }
            if (!text.empty() && text.back() == '"') {
                text.remove_suffix(1);
            }
        }
        path = text;
    }
    return WithTrailingSlash(std::move(path));
}

bool TFileStore::Start() {
    m_lastError.clear();
    // Empty means neither the setting nor any argument gave a path.
    if (m_storagePath.empty()) {
        m_lastError = "Storage folder has not been defined";
        return false;
    }
    bool ok = true;
    std::error_code error;
    fs::create_directories(m_storagePath, error);
    if (error || !fs::is_directory(m_storagePath, error)) {
        m_lastError = "Unable to create storage folder at: " + m_storagePath;
        ok = false;
    }
    // Temp files are cleared even when the folder check failed.
    ClearTemp();
    return ok;
}

void TFileStore::KeepTempFiles(const std::vector<std::pair<std::string, std::int64_t>>& uploads,
                               std::chrono::hours maxIdle) {
    // Replaces any earlier list and keeps only file names, which ClearTemp matches against temp/
    // entries, so this must run before Start for those uploads to survive it.
    m_keptTempFiles.clear();
    for (const auto& [shortHash, size] : uploads) {
        const std::string path = TempPath(shortHash, size);
        // Short hashes rejected by IsSafeShortHash give no path and so are not kept.
        if (!path.empty()) m_keptTempFiles.insert(fs::path(path).filename().string());
    }
    m_keptTempMaxIdle = maxIdle;
}

void TFileStore::ClearTemp() const {
    const std::string folder = TempFolder();
    if (folder.empty()) {
        return;
    }
    const auto now = fs::file_time_type::clock::now();
    std::error_code error;
    fs::directory_iterator it(folder, error);
    // A listing error ends the loop quietly; folders that are not links are skipped.
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) continue;
        // A partial upload the catalogue still waits for stays, unless it has lain idle so long
        // that nobody is going to resume it. A symbolic link is never an upload of ours.
        if (!it->is_symlink(ignored) && m_keptTempFiles.count(it->path().filename().string())) {
            const auto written = it->last_write_time(ignored);
            // A kept file survives only when its write time can be read and is younger than the
            // idle limit; otherwise it is removed like any other entry.
            if (!ignored && now - written < m_keptTempMaxIdle) continue;
        }
        // For a symbolic link only the link itself is removed, not its target.
        fs::remove(it->path(), ignored);
    }
}

std::string TFileStore::TempFolder() const {
    return m_storagePath.empty() ? std::string() : m_storagePath + "temp/";
}

std::string TFileStore::CheckedHash(std::string_view hash) {
    // Only exactly 64 hex digits pass, upper-cased, so lower-case input maps to the same stored
    // name; anything else gives empty text.
    if (hash.size() != kHashLength) {
        return {};
    }
    std::string upper(hash);
    for (char& c : upper) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return {};
        }
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return upper;
}

std::string TFileStore::StoredFileName(std::string_view hash, std::int64_t size) const {
    const std::string checked = CheckedHash(hash);
    if (checked.empty() || m_storagePath.empty()) {
        return {};
    }
    // The first hash digit picks one of 16 shard folders: a hash starting with a and size 255
    // gives <root>A/A...-FF.
    return m_storagePath + checked.front() + '/' + checked + '-' + HexSize(size, 1);
}

std::unique_ptr<TFileStream> TFileStore::OpenStoredFile(std::string_view hash,
                                                        std::int64_t size) const {
    const std::string path = StoredFileName(hash, size);
    if (path.empty()) {
        return nullptr;
    }
    auto stream = std::make_unique<TFileStream>(path, TFileStream::TMode::kRead);
    // A file that cannot be opened for reading gives nullptr, the same as an invalid hash.
    return stream->IsOpen() ? std::move(stream) : nullptr;
}

void TFileStore::DeleteStoredFile(std::string_view hash, std::int64_t size) const {
    const std::string path = StoredFileName(hash, size);
    // A single attempt; any error, including a missing file, is ignored.
    if (!path.empty()) {
        ::unlink(path.c_str());
    }
}

std::vector<TFileStore::TStoredFile> TFileStore::ListStoredFiles() const {
    std::vector<TStoredFile> files;
    if (m_storagePath.empty()) return files;
    // Visits the 16 shard folders; a missing folder simply adds nothing.
    for (const char digit : std::string_view("0123456789ABCDEF")) {
        std::error_code error;
        for (fs::directory_iterator it(m_storagePath + digit + '/', error), end;
             !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            const std::size_t dash = name.find('-');
            // The first dash must sit right after 64 characters, something must follow it, and the
            // file must lie in the folder of its own first digit.
            if (dash != kHashLength || dash + 1 >= name.size() || name.front() != digit) continue;
            const std::string hash = CheckedHash(std::string_view(name).substr(0, dash));
            std::int64_t size = 0;
            const char* first = name.data() + dash + 1;
            const char* last = name.data() + name.size();
            const auto [ptr, parsed] = std::from_chars(first, last, size, 16);
            // Names are taken only if they round-trip: the hash part must already be upper-case
            // hex and the size text must equal HexSize of the parsed value, so 0FF, ff or a
            // lower-case hash are skipped.
            if (hash != name.substr(0, dash) || parsed != std::errc() || ptr != last || size < 0 ||
                HexSize(size, 1) != std::string_view(first, last)) {
                continue;
            }
            std::error_code timeError;
            const auto modified = it->last_write_time(timeError);
            // Entries whose time cannot be read are left out rather than listed with a zero time.
            if (timeError) continue;
            files.push_back({hash, size, modified});
        }
    }
    return files;
}

bool TFileStore::IsSafeShortHash(std::string_view shortHash) {
    // Keeps the short hash one plain entry inside temp/: no separators, no "..", no control bytes,
    // and at most 128 characters.
    if (shortHash.empty() || shortHash.size() > kMaxShortHashLength ||
        shortHash.find("..") != std::string_view::npos) {
        return false;
    }
    for (const char c : shortHash) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

std::string TFileStore::TempPath(std::string_view shortHash, std::int64_t size) const {
    if (!IsSafeShortHash(shortHash) || m_storagePath.empty()) {
        return {};
    }
    // Eight-digit size: short hash abc with size 255 gives <root>temp/abc-000000FF.
    return TempFolder() + std::string(shortHash) + '-' + HexSize(size, 8);
}

std::string TFileStore::TempFileName(std::string_view shortHash, std::int64_t size) const {
    std::string path = TempPath(shortHash, size);
    if (!path.empty()) {
        std::error_code ignored;
        // Creating temp/ here lets the caller open the path directly; errors are ignored at this
        // point.
        fs::create_directories(TempFolder(), ignored);
    }
    return path;
}

std::int64_t TFileStore::TempFileSize(std::string_view shortHash, std::int64_t size) const {
    const std::string path = TempPath(shortHash, size);
    struct stat info {};
    // -1 means no usable temp file; 0 is a real, empty file.
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
        return -1;
    }
    return info.st_size;
}

TFileStore::TTempFile TFileStore::OpenTempFile(std::string_view shortHash,
                                               std::int64_t size) const {
    TTempFile result;
    result.path = TempFileName(shortHash, size);
    if (result.path.empty()) {
        return result;
    }
    // Read-write is tried first so an existing partial upload is reopened to be resumed; only when
    // that fails is the create mode tried. When neither opens, the result carries the path and no
    // stream is assigned.
    for (const auto mode : {TFileStream::TMode::kReadWrite, TFileStream::TMode::kCreate}) {
        auto stream = std::make_unique<TFileStream>(result.path, mode);
        if (stream->IsOpen()) {
            result.stream = std::move(stream);
            break;
        }
    }
    return result;
}

bool TFileStore::MoveTempToStore(const std::string& tempPath, std::string_view hash,
                                 std::int64_t size) const {
    const std::string storedPath = StoredFileName(hash, size);
    if (storedPath.empty()) {
        return false;
    }
    // The bytes reach the disk before the name does, so a crash never leaves a stored name
    // over missing data.
    SyncPath(tempPath, false);
    std::error_code error;
    // symlink_status counts a dangling link as existing too, so any old entry at the name is
    // removed before the rename.
    if (fs::exists(fs::symlink_status(storedPath, error))) {
        DeleteWithRetry(storedPath);
    }
    // storedPath begins with m_storagePath, so the next character is the hash's first digit,
    // naming the shard folder.
    const std::string folder = m_storagePath + storedPath[m_storagePath.size()] + '/';
    // A newly created shard folder is an entry of the root, so the root is flushed as well.
    if (fs::create_directories(folder, error)) {
        SyncPath(m_storagePath, true);
    }
    const int retries = Retry(
        m_retryPause, m_retryCount,
        [&] { return ::rename(tempPath.c_str(), storedPath.c_str()) == 0; },
        [&] { Log("Failed to rename file: " + tempPath + " to " + storedPath); });
    // Retry counts retries only: 0 means the first rename worked and nothing is logged.
    if (retries > 0) {
        Log("Rename succeeded after " + std::to_string(retries) + " retries.");
    }
    if (retries < 0) {
        return false;
    }
    // The folder entry is flushed before the caller announces the content as stored.
    return SyncPath(folder, true);
}

bool TFileStore::DeleteWithRetry(const std::string& path) const {
    // ENOENT counts as success, since a file already gone needs no delete.
    const int retries = Retry(
        m_retryPause, m_retryCount, [&] { return ::unlink(path.c_str()) == 0 || errno == ENOENT; },
        [&] { Log("Failed to delete file: " + path); });
    if (retries > 0) {
        Log("Delete " + path + " succeeded after " + std::to_string(retries) + " retries.");
    }
    return retries >= 0;
}

void TFileStore::SetRetryPolicy(std::chrono::milliseconds pause, int count) {
    m_retryPause = pause;
    // A negative count becomes 0, meaning one attempt and no retries.
    m_retryCount = count < 0 ? 0 : count;
}

void TFileStore::MoveGroupToStore(std::vector<TGroupEntry>& entries) const {
    // Start every file's writeback first: the device gets the whole group at once and the
    // flushes below mostly find their data already written.
    std::vector<bool> flushed(entries.size(), false);
    // Offset and length 0 ask for writeback from the start to the end of each file.
    for (const TGroupEntry& entry : entries) {
        const int fd = ::open(entry.tempPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            ::close(fd);
        }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const int fd = ::open(entries[i].tempPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            // Only entries whose data reached the disk can be moved; a file that fails to open or
            // flush keeps stored false.
            flushed[i] = ::fdatasync(fd) == 0;
            ::close(fd);
        }
    }
    std::set<std::string> folders;
    bool newFolder = false;
    std::vector<std::string> entryFolders(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        TGroupEntry& entry = entries[i];
        // Set false for every entry before any skip, so an early return below leaves the whole
        // group unstored.
        entry.stored = false;
        const std::string storedPath = StoredFileName(entry.hash, entry.size);
        if (storedPath.empty() || !flushed[i]) {
            continue;
        }
        std::error_code error;
        // The temp copy is deleted, yet the entry still counts as stored once its folder flush
        // succeeds.
        if (fs::exists(fs::symlink_status(storedPath, error))) {
            // Put there durably by an earlier upload (or by an entry of this group whose folder
            // is flushed below): this copy is not needed.
            if (!DeleteWithRetry(entry.tempPath)) {
                Log("Failed removing temp file: " + entry.tempPath);
            }
        } else {
            const std::string folder = m_storagePath + storedPath[m_storagePath.size()] + '/';
            // Stays true once any shard folder has been created during this group.
            newFolder = fs::create_directories(folder, error) || newFolder;
            const int retries = Retry(
                m_retryPause, m_retryCount,
                [&] { return ::rename(entry.tempPath.c_str(), storedPath.c_str()) == 0; },
                [&] { Log("Failed to rename file: " + entry.tempPath + " to " + storedPath); });
            if (retries > 0) {
                Log("Rename succeeded after " + std::to_string(retries) + " retries.");
            }
            if (retries < 0) {
                continue;
            }
        }
        // Only entries that reached the store get a folder; empty text marks the rest.
        entryFolders[i] = m_storagePath + storedPath[m_storagePath.size()] + '/';
        folders.insert(entryFolders[i]);
    }
    // A failed root flush stops here, leaving every entry unstored even where its rename
    // succeeded.
    if (newFolder && !SyncPath(m_storagePath, true)) {
        return;
    }
    std::set<std::string> failed;
    // Each distinct shard folder is flushed once, however many entries share it.
    for (const std::string& folder : folders) {
        if (!SyncPath(folder, true)) {
            failed.insert(folder);
        }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // An entry is stored only when it has a folder and that folder's flush worked.
        entries[i].stored = !entryFolders[i].empty() && failed.count(entryFolders[i]) == 0;
    }
}

}  // namespace lm
