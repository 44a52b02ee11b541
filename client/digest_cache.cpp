#include "client/digest_cache.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "foundation/sha256_stream.h"

namespace lm {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader = "lmps digest cache 1";
constexpr std::string_view kRevisionLine = "revision ";

// The folder the caches live in; empty when there is none.
fs::path CacheFolder() {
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
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0) return false;
    switch (static_cast<unsigned long>(info.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
        case 0x2FC12FC1UL:  // ZFS
            return true;
        default:
            return false;
    }
}

std::string Key(const TLocalFile& file) {
    return file.path + file.name;
}

bool IsHex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

}  // namespace

TDigestCache TDigestCache::Open(const fs::path& folder) {
    TDigestCache cache;
    const fs::path where = CacheFolder();
    std::error_code ec;
    const fs::path absolute = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (where.empty() || ec || !LocalTimes(absolute)) return cache;
    cache.m_file = where / (Sha256Text(absolute.string()).substr(0, 32) + ".digests");
    cache.Read();
    return cache;
}

// Lines after the header: "revision GUID", the revision the files were uploaded in last, and one
// line per file: size, modification and status change times, inode, device, short
// hash, SHA-256 ("-" when unknown), then the file's path and name (which hold no control
// characters: lmps uploads no such names). A line that does not parse is left out.
void TDigestCache::Read() {
    std::ifstream in(m_file);
    std::string line;
    if (!std::getline(in, line) || line != kHeader) return;
    while (std::getline(in, line)) {
        if (line.starts_with(kRevisionLine)) {
            m_readRevision = m_revision = line.substr(kRevisionLine.size());
            continue;
        }
        std::istringstream fields(line);
        TEntry entry;
        std::string name;
        fields >> entry.size >> entry.modifiedNs >> entry.changedNs >> entry.inode >>
            entry.device >> entry.smallHash >> entry.digest;
        if (!fields || fields.get() != ' ' || !std::getline(fields, name) || name.empty()) {
            continue;
        }
        if (entry.digest == "-") entry.digest.clear();
        if (!IsHex(entry.smallHash, 16) || !(entry.digest.empty() || IsHex(entry.digest, 64))) {
            continue;
        }
        m_read.insert_or_assign(std::move(name), std::move(entry));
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

bool TDigestCache::Find(const TLocalFile& file, std::string& smallHash, std::string& digest) const {
    const auto it = m_read.find(Key(file));
    if (it == m_read.end()) return false;
    TEntry now = EntryOf(file);
    now.smallHash = it->second.smallHash;
    now.digest = it->second.digest;
    if (!(now == it->second)) return false;
    smallHash = now.smallHash;
    digest = now.digest;
    return true;
}

void TDigestCache::Remember(const TLocalFile& file, const std::string& smallHash,
                            const std::string& digest, std::int64_t startedNs) {
    if (!Enabled() || !IsHex(smallHash, 16) || !(digest.empty() || IsHex(digest, 64))) return;
    const bool wholeSeconds =
        file.modifiedNs % 1000000000LL == 0 && file.changedNs % 1000000000LL == 0;
    const std::int64_t settled = startedNs - (wholeSeconds ? kSettledWholeSecondsNs : kSettledNs);
    if (file.modifiedNs >= settled || file.changedNs >= settled) return;
    TEntry entry = EntryOf(file);
    entry.smallHash = smallHash;
    entry.digest = digest;
    m_kept.insert_or_assign(Key(file), std::move(entry));
}

bool TDigestCache::Save() {
    if (!Enabled() || (m_kept == m_read && m_revision == m_readRevision)) return true;
    std::error_code ec;
    fs::create_directories(m_file.parent_path(), ec);
    ::chmod(m_file.parent_path().c_str(), 0700);
    const fs::path temporary = m_file.string() + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string text(kHeader);
    text += '\n';
    if (!m_revision.empty()) text += std::string(kRevisionLine) + m_revision + '\n';
    for (const auto& [name, entry] : m_kept) {
        text += std::to_string(entry.size) + ' ' + std::to_string(entry.modifiedNs) + ' ' +
                std::to_string(entry.changedNs) + ' ' + std::to_string(entry.inode) + ' ' +
                std::to_string(entry.device) + ' ' + entry.smallHash + ' ' +
                (entry.digest.empty() ? std::string("-") : entry.digest) + ' ' + name + '\n';
    }
    bool written = true;
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), m_file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    m_read = m_kept;
    m_readRevision = m_revision;
    return true;
}

}  // namespace lm
