/*
 * Implements byte readers and the helpers built on them. Each helper works only through the
 * virtual GetPosition, SetPosition, GetSize and Read, so it serves memory and file readers alike.
 * Peeks and searches read ahead and then restore the position through a scope guard. TMemoryReader
 * copies from a caller's block. TFileReader reads with pread at its own position, so it never
 * moves the descriptor's file offset.
 */
#include "foundation/readers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace lm {
namespace {

constexpr std::size_t kChunkSize = 4096;
constexpr std::size_t kReadAllChunk = 2048;

// Only 'A' to 'Z' are folded. Bytes from 0x80 up compare as they are.
std::uint8_t FoldAscii(std::uint8_t b) {
    return b >= 'A' && b <= 'Z' ? static_cast<std::uint8_t>(b + 32) : b;
}

bool SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t count,
               bool caseSensitive) {
    if (caseSensitive) return std::memcmp(a, b, count) == 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

// Puts a reader back where it was when the scope ends.
class TPositionGuard {
public:
    // The guard restores the saved position on every exit from the scope, including when a read
    // throws.
    explicit TPositionGuard(AReader& reader) : m_reader(reader), m_position(reader.GetPosition()) {}
    ~TPositionGuard() { m_reader.SetPosition(m_position); }
    TPositionGuard(const TPositionGuard&) = delete;
    TPositionGuard& operator=(const TPositionGuard&) = delete;

private:
    AReader& m_reader;
    std::int64_t m_position;
};

// Reads until count bytes or the end; returns how many.
std::size_t ReadUpTo(AReader& reader, void* buffer, std::size_t count) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    // Read may return fewer bytes than asked, so it is called again until it returns 0.
    while (done < count) {
        const std::size_t got = reader.Read(out + done, count - done);
        if (got == 0) break;
        done += got;
    }
    return done;
}

}  // namespace

void AReaderEx::ReadBuffer(void* buffer, std::size_t count) {
    if (ReadUpTo(*this, buffer, count) != count) throw EReader("Read error");
}

std::string AReaderEx::ReadString(std::size_t count) {
    std::string text(count, '\0');
    // The string shrinks to the bytes actually read, so a short result marks the end.
    text.resize(ReadUpTo(*this, text.data(), count));
    return text;
}

std::u16string AReaderEx::ReadWideString(std::size_t count) {
    const std::string bytes = ReadString(2 * count);
    // Each pair of bytes is taken as little-endian, and an odd trailing byte is dropped. For
    // example, the bytes 41 00 42 give u"A".
    std::u16string text(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                        (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    }
    return text;
}

std::string AReaderEx::ReadAll() {
    const std::int64_t size = GetSize();
    // With a known size, the rest is read in one call. A position past the end, which TFileReader
    // allows, gives an empty string.
    if (size >= 0) {
        const std::int64_t rest = size - GetPosition();
        return rest > 0 ? ReadString(static_cast<std::size_t>(rest)) : std::string();
    }
    std::string text;
    char chunk[kReadAllChunk];
    while (const std::size_t got = Read(chunk, sizeof chunk)) text.append(chunk, got);
    return text;
}

std::string AReaderEx::ReadAllFromStart() {
    SetPosition(0);
    return ReadAll();
}

std::uint8_t AReaderEx::ReadByte() {
    std::uint8_t byte = 0;
    ReadBuffer(&byte, 1);
    return byte;
}

std::size_t AReaderEx::Peek(void* buffer, std::size_t count) {
    TPositionGuard guard(*this);
    return ReadUpTo(*this, buffer, count);
}

std::string AReaderEx::PeekString(std::size_t count) {
    TPositionGuard guard(*this);
    return ReadString(count);
}

int AReaderEx::PeekByte() {
    std::uint8_t byte = 0;
    // The byte is returned as 0 to 255, which leaves -1 free to mean the end.
    return Peek(&byte, 1) == 1 ? byte : -1;
}

std::int64_t AReaderEx::Match(const void* bytes, std::size_t count, bool caseSensitive) {
    std::vector<std::uint8_t> next(count);
    // Fewer than count bytes left means no match. A count of 0 always matches and returns 0.
    if (Peek(next.data(), count) != count) return -1;
    return SameBytes(next.data(), static_cast<const std::uint8_t*>(bytes), count, caseSensitive)
               ? static_cast<std::int64_t>(count)
               : -1;
}

bool AReaderEx::MatchString(std::string_view text, bool caseSensitive) {
    return Match(text.data(), text.size(), caseSensitive) >= 0;
}

void AReaderEx::Skip(std::int64_t count) {
    if (count < 0) throw EReader("Skip error");
    // Whether the position may move past the end depends on the reader's SetPosition:
    // TMemoryReader throws, while TFileReader accepts it.
    SetPosition(GetPosition() + count);
}

std::int64_t AReaderEx::FindByte(std::uint8_t byte, bool equal, std::int64_t maxCount) {
    std::bitset<256> set;
    set.set(byte);
    return FindByteInSet(set, equal, maxCount);
}

std::int64_t AReaderEx::FindByteInSet(const std::bitset<256>& set, bool inSet,
                                      std::int64_t maxCount) {
    TPositionGuard guard(*this);
    std::uint8_t chunk[kChunkSize];
    std::int64_t base = 0;
    for (;;) {
        std::size_t want = kChunkSize;
        // maxCount caps each read, so no byte beyond the limit is examined. For example, with
        // maxCount 5000 the reads are 4096 bytes and then 904. After that, base equals 5000 and
        // the search returns -1.
        if (maxCount >= 0) {
            if (base >= maxCount) return -1;
            want = static_cast<std::size_t>(std::min<std::int64_t>(want, maxCount - base));
        }
        const std::size_t got = Read(chunk, want);
        if (got == 0) return -1;
        for (std::size_t i = 0; i < got; ++i) {
            if (set[chunk[i]] == inSet) return base + static_cast<std::int64_t>(i);
        }
        base += static_cast<std::int64_t>(got);
    }
}

std::int64_t AReaderEx::Find(const void* bytes, std::size_t count, bool caseSensitive,
                             std::int64_t maxCount) {
    // An empty pattern is found at offset 0 without reading anything.
    if (count == 0) return 0;
    const auto* pattern = static_cast<const std::uint8_t*>(bytes);
    TPositionGuard guard(*this);
    // A window over the input that keeps the last count - 1 bytes of the previous chunk, so
    // that an occurrence across a chunk boundary is found; base is the window's offset.
    std::vector<std::uint8_t> window;
    std::int64_t base = 0;
    for (;;) {
        const std::size_t kept = window.size();
        window.resize(kept + kChunkSize);
        const std::size_t got = Read(window.data() + kept, kChunkSize);
        window.resize(kept + got);
        // Only starts where the whole pattern fits in the window are tested. The limit is checked
        // against the start offset, so a match may extend beyond maxCount.
        for (std::size_t start = 0; start + count <= window.size(); ++start) {
            const std::int64_t offset = base + static_cast<std::int64_t>(start);
            if (maxCount >= 0 && offset >= maxCount) return -1;
            if (SameBytes(window.data() + start, pattern, count, caseSensitive)) return offset;
        }
        if (got == 0) return -1;
        // The window keeps count - 1 bytes. For example, with count 4 and a first chunk of 4096,
        // the window keeps offsets 4093 to 4095 and base becomes 4093. Those starts are tested
        // only once the next chunk has arrived, so no start is tested twice.
        const std::size_t keep = std::min(window.size(), count - 1);
        base += static_cast<std::int64_t>(window.size() - keep);
        window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(keep));
    }
}

std::int64_t AReaderEx::FindString(std::string_view text, std::int64_t maxCount,
                                   bool caseSensitive) {
    return Find(text.data(), text.size(), caseSensitive, maxCount);
}

void TMemoryReader::SetPosition(std::int64_t position) {
    // Positions from 0 up to and including the size are valid, with the size itself being the end.
    // An unbounded reader accepts any non-negative position.
    if (position < 0 || (m_size >= 0 && position > m_size)) throw EReader("Seek error");
    m_position = position;
}

std::size_t TMemoryReader::Read(void* buffer, std::size_t count) {
    std::size_t n = count;
    if (m_size >= 0) {
        // The read copies the smaller of count and the bytes left, clamped at 0. An unbounded
        // reader always copies count bytes.
        n = static_cast<std::size_t>(std::min<std::int64_t>(
            static_cast<std::int64_t>(count), std::max<std::int64_t>(m_size - m_position, 0)));
    }
    if (n > 0) std::memcpy(buffer, m_data + m_position, n);
    m_position += static_cast<std::int64_t>(n);
    return n;
}

TFileReader::TFileReader(const std::string& path, bool shareReadOnly, TAccessHint accessHint) {
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) throw EFileReader("File open error");
    // The lock is taken without blocking, so an exclusive lock held elsewhere makes the open fail
    // at once. The descriptor is closed here because the destructor does not run when a
    // constructor throws.
    if (shareReadOnly && ::flock(m_fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(m_fd);
        throw EFileReader("File open error");
    }
    if (accessHint == TAccessHint::kRandom) ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_RANDOM);
    if (accessHint == TAccessHint::kSequential) {
        ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
}

TFileReader::~TFileReader() {
    if (m_ownsHandle && m_fd >= 0) ::close(m_fd);
}

void TFileReader::SetPosition(std::int64_t position) {
    if (position < 0) throw EFileReader("File seek error");
    m_position = position;
}

std::int64_t TFileReader::GetSize() const {
    struct stat info {};
    // The size is queried on each call, so growth of the file while it is open is seen. This also
    // means AtEnd pays for an fstat every time.
    if (::fstat(m_fd, &info) != 0) throw EFileReader("File error");
    return info.st_size;
}

std::size_t TFileReader::Read(void* buffer, std::size_t count) {
    for (;;) {
        // An interrupted read is retried. Any other error throws.
        const ssize_t got = ::pread(m_fd, buffer, count, m_position);
        if (got >= 0) {
            m_position += got;
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) throw EFileReader("File error");
    }
}

}  // namespace lm
