// The digests of a folder's files, remembered between uploads so that a file that has not changed
// is not read again. A file counts as unchanged while its size, modification and status change
// times, inode and device are those it had when it was hashed; any write, truncation or
// replacement changes its status change time at least.
//
// Only files whose times were settled when the upload began are remembered: a file system stamps
// times from a clock that moves in steps (a clock tick of a few milliseconds; a whole second on
// file systems that keep no fractions), so a file written again within the step of the time
// remembered would otherwise look unchanged. Times with no fraction of a second count as such
// whole-second stamps. Folders on network file systems (whose times come from another machine's
// clock) are never remembered.
//
// One file per folder, named by the folder's absolute path, under LMPS_CACHE_DIR, else
// $XDG_CACHE_HOME/lmps, else ~/.cache/lmps; LMPS_CACHE_DIR set but empty switches the cache off.
// It is written whole (a new file moved over the old one) and readable by its owner only. A
// cache that cannot be read or written costs time and nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "client/local_tree.h"

namespace lm {

class TDigestCache {
public:
    // How old a file's times must be, against the time the upload began, to be remembered:
    // many clock ticks, and two whole seconds for times stamped in seconds.
    static constexpr std::int64_t kSettledNs = 100000000LL;
    static constexpr std::int64_t kSettledWholeSecondsNs = 2000000000LL;

    // The cache of folder (the remembered entries when there are any); disabled when there is
    // no cache folder or folder lies on a file system whose times cannot be trusted.
    static TDigestCache Open(const std::filesystem::path& folder);

    bool Enabled() const { return !m_file.empty(); }

    // The remembered short hash and SHA-256 (empty when not known) of an unchanged file.
    bool Find(const TLocalFile& file, std::string& smallHash, std::string& digest) const;

    // Remembers the hashes of a file listed when the upload began at startedNs (nanoseconds since
    // 1970), if its times had settled by then.
    void Remember(const TLocalFile& file, const std::string& smallHash, const std::string& digest,
                  std::int64_t startedNs);

    // The revision (GUID) the remembered files were uploaded in last, whose records hold them;
    // empty when not known.
    const std::string& Revision() const { return m_revision; }
    void SetRevision(std::string guid) { m_revision = std::move(guid); }

    // Writes the remembered entries when they differ from those read; false on a write error.
    // Called once, at the end of an upload.
    bool Save();

private:
    struct TEntry {
        std::int64_t size = 0;
        std::int64_t modifiedNs = 0;
        std::int64_t changedNs = 0;
        std::uint64_t inode = 0;
        std::uint64_t device = 0;
        std::string smallHash;
        std::string digest;
        bool seen = false;  // remembered again, unchanged, by this upload
    };
    static TEntry EntryOf(const TLocalFile& file);
    static bool SameStatus(const TEntry& entry, const TLocalFile& file);
    static void AppendLine(std::string& text, const std::string& name, const TEntry& entry);
    void Read();

    std::filesystem::path m_file;  // empty: disabled
    std::unordered_map<std::string, TEntry> m_read;
    std::string m_readLines;                         // the lines of m_read as they were read
    std::size_t m_seen = 0;                          // entries of m_read remembered again
    std::unordered_map<std::string, TEntry> m_kept;  // new or changed entries
    std::string m_revision;
    std::string m_readRevision;
};

}  // namespace lm
