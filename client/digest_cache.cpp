/*
 * Keeps each folder's file hashes between uploads in one text file per folder, named from the
 * SHA-256 text of the folder's absolute path. Open locates that file and loads it through Read
 * into m_read, keeping the raw lines in m_readLines. During an upload Find answers from m_read
 * when a file's status is unchanged, and Remember either marks a read entry as seen again or
 * records a new one in m_kept. Save, called last, rewrites the file from the seen and kept
 * entries, reuses the raw lines when only the revision changed, and writes nothing when nothing
 * changed.
 */
#include "client/digest_cache.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "foundation/sha256_stream.h"

namespace lm {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader = "lmps digest cache 1";
constexpr std::string_view kRevisionLine = "revision ";

// The folder the caches live in; empty when there is none.
fs::path CacheFolder() {
    // LMPS_CACHE_DIR is used as given, and when set but empty it yields an empty path, which
    // disables the cache; the other two variables are used only when they hold an absolute path.
    if (const char* own = std::getenv("LMPS_CACHE_DIR")) return own;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/') {
        return fs::path(xdg) / "lmps";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return fs::path(home) / ".cache" / "lmps";
    }
    return {};
}

// File systems that stamp times from this machine's clock.
bool LocalTimes(const fs::path& folder) {
    constexpr unsigned long kZfsMagic = 0x2FC12FC1UL;
    return OnFileSystem(
        folder, {EXT4_SUPER_MAGIC /* also ext2 and ext3 */, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC,
                 TMPFS_MAGIC, F2FS_SUPER_MAGIC, OVERLAYFS_SUPER_MAGIC, kZfsMagic});
}

// The file's key, written into a buffer that keeps its capacity from file to file.
const std::string& Key(const TLocalFile& file) {
    // The reference stays valid only until the next Key call on the same thread, so callers use it
    // at once or copy it.
    thread_local std::string key;
    key.assign(file.path).append(file.name);
    return key;
}

// Upper-case digits only: a lower-case hash fails, so Read drops its line and Remember ignores it.
bool IsHex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// The number at the start of line and the space after it, taken off the line.
template <typename T>
bool NextNumber(std::string_view& line, T& value) {
    // The number must be followed by a space, so a line that ends right after a number fails; for
    // an unsigned field a '-' fails too.
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc{} || end == line.data() + line.size() || *end != ' ') return false;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()) + 1);
    return true;
}

// The word at the start of line and the space after it, taken off the line.
bool NextWord(std::string_view& line, std::string_view& word) {
    const std::size_t space = line.find(' ');
    if (space == 0 || space == std::string_view::npos) return false;
    word = line.substr(0, space);
    line.remove_prefix(space + 1);
    return true;
}

template <typename T>
void AppendNumber(std::string& text, T value) {
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, end);
    text += ' ';
}

}  // namespace

TDigestCache TDigestCache::Open(const fs::path& folder) {
    TDigestCache cache;
    const fs::path where = CacheFolder();
    std::error_code ec;
    // weakly_canonical resolves symlinks and ".." in the existing part of the path, so two
    // spellings of one folder share one cache file.
    const fs::path absolute = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    // A disabled cache has an empty m_file; Find then finds nothing, Remember does nothing and
    // Save reports success.
    if (where.empty() || ec || !LocalTimes(absolute)) return cache;
    cache.m_file = where / (Sha256Text(absolute.string()).substr(0, 32) + ".digests");
    cache.Read();
    return cache;
}

// Lines after the header: "revision GUID", the revision the files were uploaded in last, and one
// line per file: size, modification and status change times, inode, device, short
// hash, SHA-256 ("-" when unknown), then the file's path and name (which hold no control
// characters: lmps uploads no such names). A line that does not parse is left out.
// The file is read whole and parsed in place: a tree of many thousands of files is read on
// every upload.
void TDigestCache::Read() {
    const int fd = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing or unreadable cache file leaves the cache enabled but empty, so Save writes a new
    // file once there is something to keep.
    if (fd < 0) return;
    std::string text;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_size > 0) {
        text.resize(static_cast<std::size_t>(status.st_size));
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
            // A short read stops the loop and the text is cut to what arrived; a cut last line
            // then fails to parse and is dropped.
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        text.resize(done);
    }
    ::close(fd);
    std::string_view rest = text;
    const auto nextLine = [&rest](std::string_view& line) {
        if (rest.empty()) return false;
        const std::size_t end = rest.find('\n');
        line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        return true;
    };
    std::string_view line;
    if (!nextLine(line) || line != kHeader) return;
    // The newline count bounds the number of entries, and the kept lines are never longer than the
    // text, so neither container grows while parsing.
    m_read.reserve(std::count(text.begin(), text.end(), '\n'));
    m_readLines.reserve(text.size());
    while (nextLine(line)) {
        if (line.starts_with(kRevisionLine)) {
            // Setting both lets Save tell whether SetRevision changed the revision; a later
            // revision line replaces an earlier one.
            m_readRevision = m_revision = line.substr(kRevisionLine.size());
            continue;
        }
        const std::string_view whole = line;
        TEntry entry;
        std::string_view hashes[2];
        // Fields in the order AppendLine writes them; whatever follows the second hash, spaces
        // included, is the key, which must not be empty.
        const bool parsed = NextNumber(line, entry.size) && NextNumber(line, entry.modifiedNs) &&
                            NextNumber(line, entry.changedNs) && NextNumber(line, entry.inode) &&
                            NextNumber(line, entry.device) && NextWord(line, hashes[0]) &&
                            NextWord(line, hashes[1]) && !line.empty();
        if (!parsed) continue;
        if (hashes[1] == "-") hashes[1] = {};
        if (!IsHex(hashes[0], 16) || !(hashes[1].empty() || IsHex(hashes[1], 64))) continue;
        entry.smallHash = hashes[0];
        entry.digest = hashes[1];
        // A duplicate key keeps its first line; the later one is not copied either, so m_readLines
        // holds exactly the lines of m_read.
        const auto [it, added] = m_read.try_emplace(std::string(line), std::move(entry));
        if (added) m_readLines.append(whole) += '\n';
    }
}

TDigestCache::TEntry TDigestCache::EntryOf(const TLocalFile& file) {
    TEntry entry;
    entry.size = file.size;
    entry.modifiedNs = file.modifiedNs;
    entry.changedNs = file.changedNs;
    entry.inode = file.inode;
    entry.device = file.device;
    return entry;
}

bool TDigestCache::SameStatus(const TEntry& entry, const TLocalFile& file) {
    return entry.size == file.size && entry.modifiedNs == file.modifiedNs &&
           entry.changedNs == file.changedNs && entry.inode == file.inode &&
           entry.device == file.device;
}

bool TDigestCache::Find(const TLocalFile& file, std::string& smallHash, std::string& digest) const {
    if (m_read.empty()) return false;
    const auto it = m_read.find(Key(file));
    if (it == m_read.end()) return false;
    const TEntry& entry = it->second;
    if (!SameStatus(entry, file)) return false;
    smallHash = entry.smallHash;
    digest = entry.digest;
    return true;
}

void TDigestCache::Remember(const TLocalFile& file, const std::string& smallHash,
                            const std::string& digest, std::int64_t startedNs) {
    if (!Enabled() || !IsHex(smallHash, 16) || !(digest.empty() || IsHex(digest, 64))) return;
    const bool wholeSeconds =
        file.modifiedNs % 1000000000LL == 0 && file.changedNs % 1000000000LL == 0;
    // Example: an upload starting at 10.0 s needs times before 9.9 s, so a file modified at 9.95 s
    // is skipped; with whole-second times the bound is 8 s, so 8 s is skipped and 7 s is kept.
    const std::int64_t settled = startedNs - (wholeSeconds ? kSettledWholeSecondsNs : kSettledNs);
    if (file.modifiedNs >= settled || file.changedNs >= settled) return;
    const std::string& key = Key(file);
    if (const auto it = m_read.find(key); it != m_read.end()) {
        TEntry& read = it->second;
        // An unchanged entry is only marked, and m_seen counts it once however often it is
        // remembered again.
        if (SameStatus(read, file) && read.smallHash == smallHash && read.digest == digest) {
            m_seen += !read.seen;
            read.seen = true;
            return;
        }
    }
    // A changed file goes to m_kept while its read entry stays unseen, so Save writes only the new
    // line.
    TEntry entry = EntryOf(file);
    entry.smallHash = smallHash;
    entry.digest = digest;
    m_kept.insert_or_assign(key, std::move(entry));
}

void TDigestCache::AppendLine(std::string& text, const std::string& name, const TEntry& entry) {
    AppendNumber(text, entry.size);
    AppendNumber(text, entry.modifiedNs);
    AppendNumber(text, entry.changedNs);
    AppendNumber(text, entry.inode);
    AppendNumber(text, entry.device);
    text.append(entry.smallHash) += ' ';
    text.append(entry.digest.empty() ? std::string_view("-") : std::string_view(entry.digest));
    text += ' ';
    text.append(name) += '\n';
}

bool TDigestCache::Save() {
    // Every entry read was remembered again unchanged, and nothing else: the lines read stand.
    const bool sameLines = m_kept.empty() && m_seen == m_read.size();
    // A disabled cache, or one whose lines and revision both stand, has nothing to write and
    // reports success.
    if (!Enabled() || (sameLines && m_revision == m_readRevision)) return true;
    std::error_code ec;
    // Errors here are left to open, which then fails and makes Save return false; the folder is
    // made owner-only even when it already existed.
    fs::create_directories(m_file.parent_path(), ec);
    ::chmod(m_file.parent_path().c_str(), 0700);
    const fs::path temporary = m_file.string() + ".new";
    // Owner-only, and truncated so that a .new file left behind by an earlier save is replaced.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string text(kHeader);
    text += '\n';
    if (!m_revision.empty()) text.append(kRevisionLine).append(m_revision) += '\n';
    // Only the revision changed: the lines read are copied byte for byte.
    if (sameLines) {
        text += m_readLines;
    } else {
        text.reserve(text.size() + (m_seen + m_kept.size()) * 200);
        // Entries neither seen nor kept, such as files gone from the folder or whose times had not
        // settled, drop out of the cache here.
        for (const auto& [name, entry] : m_read) {
            if (entry.seen) AppendLine(text, name, entry);
        }
        for (const auto& [name, entry] : m_kept) AppendLine(text, name, entry);
    }
    bool written = true;
    // write may take only part of the text; the loop resumes after it, and stops when write
    // returns 0 or -1.
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    written = ::close(fd) == 0 && written;
    // rename replaces the old cache in one step; on any failure the .new file is removed and the
    // old cache stays as it was.
    if (!written || ::rename(temporary.c_str(), m_file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace lm
