// The storage folder of the project server: one file per distinct content, named by its SHA-256
// digest and size, and the temporary files of uploads in progress.
//
// Layout (S is the storage path, ending with '/'):
//   S + X + "/" + H + "-" + Z   a stored file: H the digest as 64 upper-case hexadecimal digits,
//                               X its first digit, Z the size in upper-case hexadecimal (no
//                               leading zeros, at least one digit)
//   S + "temp/"                 temporary files of uploads in progress
//   S + "temp/" + M + "-" + Z8  the temporary file of one upload: M the client's short hash, Z8
//                               the size in upper-case hexadecimal, at least 8 digits
//
// No text from outside chooses a path: a content hash must be exactly 64 hexadecimal digits and a
// short hash must be a plain name (see IsSafeShortHash); anything else gives an empty path, -1 or
// no stream, so the caller takes its failure path. Stored files are only ever moved into place by
// a rename, never written in place, so readers never see a partial stored file.
//
// Thread safety: the store holds no lock and no open files; any thread may call the const
// operations and the file operations at the same time. SetRetryPolicy belongs before first use.
// Every stream it returns belongs to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/settings_file.h"
#include "foundation/streams.h"

namespace lm {

class TFileStore final {
public:
    // An opened temporary file and its path; no stream when it could not be opened or created.
    struct TTempFile {
        std::unique_ptr<TFileStream> stream;
        std::string path;
    };

    // Reads the storage path from the "StoragePath" setting of lmProjectServer.conf, then from
    // the command-line arguments (see ResolveStoragePath).
    explicit TFileStore(const std::vector<std::string>& arguments);
    // The same with given settings (tests).
    TFileStore(const TSettingsFile& settings, const std::vector<std::string>& arguments);

    // The storage path from a setting and the command-line arguments: a non-empty setting gets a
    // trailing '/'. Then every argument whose upper-case form starts with "STORAGEPATH:" replaces
    // it with the text after the first colon (the last one wins); a text of two or more
    // characters loses one leading and one trailing double quote. The result ends with '/' unless
    // it is empty: an empty text leaves the store without a path rather than at the file-system
    // root.
    static std::string ResolveStoragePath(std::string_view setting,
                                          const std::vector<std::string>& arguments);

    // Creates the storage folder (with missing parents) and clears the temporary folder (see
    // ClearTemp). False with LastError() "Storage folder has not been defined" when there is no
    // path, or "Unable to create storage folder at: <path>" when the folder cannot be created.
    // Called once, before the store serves anything.
    bool Start();
    // The uploads whose temporary files the next ClearTemp keeps, as (short hash, size) pairs
    // of contents the catalogue still holds incomplete, so that they resume after a restart.
    // A kept file that has not been written for maxIdle is removed all the same.
    void KeepTempFiles(const std::vector<std::pair<std::string, std::int64_t>>& uploads,
                       std::chrono::hours maxIdle);
    // Deletes every non-folder entry directly inside the temporary folder except the files of
    // the uploads named by KeepTempFiles; subfolders stay. Errors are ignored.
    void ClearTemp() const;

    const std::string& StoragePath() const { return m_storagePath; }
    const std::string& LastError() const { return m_lastError; }
    // S + "temp/" (empty when the store has no path).
    std::string TempFolder() const;

    // The stored file's path, or empty when hash is not 64 hexadecimal digits (either case;
    // the name uses upper case) or the store has no path.
    std::string StoredFileName(std::string_view hash, std::int64_t size) const;
    // The stored file opened read-only, or null when it is missing or the hash is refused.
    std::unique_ptr<TFileStream> OpenStoredFile(std::string_view hash, std::int64_t size) const;
    // Deletes the stored file if it is there; nothing is reported.
    void DeleteStoredFile(std::string_view hash, std::int64_t size) const;

    // One stored file as its name tells it (the hash in upper case) and when it last changed.
    struct TStoredFile {
        std::string hash;
        std::int64_t size = 0;
        std::filesystem::file_time_type modified;
    };
    // Every stored file, in no particular order; names that do not follow the layout are left
    // out. Reads the folders only.
    std::vector<TStoredFile> ListStoredFiles() const;

    // A short hash that may name a temporary file: 1 to 128 characters, no '/', '\\', "..",
    // or control character.
    static bool IsSafeShortHash(std::string_view shortHash);
    // The temporary file's path, creating the temporary folder (with parents) when missing.
    // Empty when the short hash is refused or the store has no path.
    std::string TempFileName(std::string_view shortHash, std::int64_t size) const;
    // The size of that temporary file, or -1 when it does not exist or the short hash is refused.
    std::int64_t TempFileSize(std::string_view shortHash, std::int64_t size) const;
    // Opens the existing temporary file for reading and writing (position 0), or creates it
    // empty when it does not exist or cannot be opened. No stream when that fails too or the
    // short hash is refused.
    TTempFile OpenTempFile(std::string_view shortHash, std::int64_t size) const;

    // An exclusive hold on one temporary file, so that two uploads of the same (short hash,
    // size) never write into one file. Released when freed. Move-only.
    class TTempFileLock final {
    public:
        TTempFileLock() = default;
        explicit TTempFileLock(int fd) : m_fd(fd) {}
        ~TTempFileLock();
        TTempFileLock(TTempFileLock&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
        TTempFileLock& operator=(TTempFileLock&& other) noexcept;
        TTempFileLock(const TTempFileLock&) = delete;
        TTempFileLock& operator=(const TTempFileLock&) = delete;
        bool Held() const { return m_fd >= 0; }
        // Starts writing that byte range of the file to disk without waiting for it, so that a
        // later flush of the whole file has little left to do. Does nothing when not held.
        void StartWriteback(std::int64_t offset, std::int64_t length) const;

    private:
        int m_fd = -1;
    };

    // Takes the exclusive lock (flock, never waiting) of the temporary file at path, creating
    // the file empty when it is missing. Not held when another holder has it, or when the file
    // cannot be opened. The lock belongs to the file now at path: a holder that was handed a
    // file that has meanwhile been renamed away retries on the new one.
    TTempFileLock LockTempFile(const std::string& path) const;

    // Moves a finished temporary file into the store under (hash, size) so that it survives a
    // crash once this returns true: flushes the temporary file to disk, deletes a file already
    // at the stored name (DeleteWithRetry), creates the subfolder, renames (retrying a failed
    // rename) and flushes the folder entry. False when the hash is refused or the rename
    // finally failed; the temporary file then stays where it is until the next Start clears it.
    bool MoveTempToStore(const std::string& tempPath, std::string_view hash,
                         std::int64_t size) const;

    // One finished temporary file of a group handed to MoveGroupToStore.
    struct TGroupEntry {
        std::string tempPath;
        std::string hash;
        std::int64_t size = 0;
        bool stored = false;  // out: the content is in the store and survives a crash
    };

    // Moves a group of finished temporary files into the store, with the guarantee of
    // MoveTempToStore for each entry whose `stored` it sets, but with the flushes paid once per
    // group: the writeback of every file is started before any is waited for (so the file
    // system writes them together and one journal commit covers them), each file is then
    // flushed, renamed into place (or dropped when the store already holds its content), and
    // each folder that received entries is flushed once. An entry whose hash is refused, whose
    // flush or rename fails, or whose folder flush fails is left with `stored` false (its
    // temporary file stays until the next Start clears it, or is removed with the folder's
    // failure).
    void MoveGroupToStore(std::vector<TGroupEntry>& entries) const;

    // Deletes a file. True when it does not exist or is deleted at once or after up to
    // RetryCount() further attempts, each after RetryPause(). The first failure logs
    // "Failed to delete file: <path>"; a success after n retries logs
    // "Delete <path> succeeded after n retries.".
    bool DeleteWithRetry(const std::string& path) const;

    // How often and after what pause a failed delete or rename is retried (500 ms, 5 times).
    void SetRetryPolicy(std::chrono::milliseconds pause, int count);
    std::chrono::milliseconds RetryPause() const { return m_retryPause; }
    int RetryCount() const { return m_retryCount; }

private:
    // The content hash in upper case, or empty when it is not 64 hexadecimal digits.
    static std::string CheckedHash(std::string_view hash);
    // The temporary file's path without creating anything; empty when refused.
    std::string TempPath(std::string_view shortHash, std::int64_t size) const;
    std::string m_storagePath;
    std::string m_lastError;
    std::set<std::string> m_keptTempFiles;  // file names inside the temporary folder
    std::chrono::hours m_keptTempMaxIdle{0};
    std::chrono::milliseconds m_retryPause{500};
    int m_retryCount = 5;
};

}  // namespace lm
