/*
 * Implements the memory and file streams. The memory stream keeps its bytes in a vector with its
 * own position. The file stream keeps its position in m_position and passes it to pread and pwrite
 * as the offset, so the descriptor's own offset never moves. The file stream can switch to
 * O_DIRECT writes, and goes back to cached writes for good once a write cannot meet the alignment
 * or the kernel rejects it.
 */
#include "foundation/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace lm {

TMemoryStream::TMemoryStream(std::string_view bytes) : m_data(bytes.begin(), bytes.end()) {}

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
    // The inner min keeps the subtraction from wrapping if the position were past the end. With
    // size 10, position 7 and count 5, three bytes are read.
    const std::size_t n = std::min(count, m_data.size() - std::min(m_position, m_data.size()));
    if (n > 0) {
        std::memcpy(buffer, m_data.data() + m_position, n);
        m_position += n;
    }
    return n;
}

std::size_t TMemoryStream::Write(const void* buffer, std::size_t count) {
    if (count == 0) {
        return 0;
    }
    if (m_position + count > m_data.size()) {
        // The vector grows to the end of this write, so writing at the end appends.
        m_data.resize(m_position + count);
    }
    std::memcpy(m_data.data() + m_position, buffer, count);
    m_position += count;
    return count;
}

void TMemoryStream::Seek(std::int64_t position) {
    // The position is clamped to the current size: on a 10-byte stream, Seek(-3) gives 0 and
    // Seek(20) gives 10.
    m_position = static_cast<std::size_t>(std::clamp<std::int64_t>(position, 0, Size()));
}

void TMemoryStream::Clear() {
    m_data.clear();
    m_position = 0;
}

TFileStream::TFileStream(const std::string& path, TMode mode) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case TMode::kRead:
            flags |= O_RDONLY;
            break;
        case TMode::kReadWrite:
            flags |= O_RDWR;
            break;
        case TMode::kCreate:
            flags |= O_RDWR | O_CREAT | O_TRUNC;
            break;
    }
    // The mode 0644 matters only for kCreate, the one case that can create the file.
    m_fd = ::open(path.c_str(), flags, 0644);
}

TFileStream::~TFileStream() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::size_t TFileStream::Read(void* buffer, std::size_t count) {
    if (m_fd < 0) {
        return 0;
    }
    for (;;) {
        const ssize_t n = ::pread(m_fd, buffer, count, m_position);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Both the end of the file and an error other than EINTR give 0, and the position stays
        // where it was.
        if (n <= 0) {
            return 0;
        }
        m_position += n;
        return static_cast<std::size_t>(n);
    }
}

bool TFileStream::PreferDirectWrites() {
    const int flags = m_fd < 0 ? -1 : ::fcntl(m_fd, F_GETFL);
    m_direct = flags >= 0 && ::fcntl(m_fd, F_SETFL, flags | O_DIRECT) == 0;
    return m_direct;
}

void TFileStream::StopDirectWrites() {
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags >= 0) ::fcntl(m_fd, F_SETFL, flags & ~O_DIRECT);
    m_direct = false;
}

std::size_t TFileStream::Write(const void* buffer, std::size_t count) {
    if (m_fd < 0) {
        return 0;
    }
    // A single unaligned buffer, length or position ends direct writes for the rest of the
    // stream's life. For example, a write of 10000 bytes fails because 10000 % 4096 is not 0.
    if (m_direct && (reinterpret_cast<std::uintptr_t>(buffer) % kDirectAlignment != 0 ||
                     count % kDirectAlignment != 0 ||
                     static_cast<std::uint64_t>(m_position) % kDirectAlignment != 0)) {
        StopDirectWrites();
    }
    std::size_t done = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    while (done < count) {
        const ssize_t n = ::pwrite(m_fd, bytes + done, count - done, m_position);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EINVAL && m_direct) {
            // The device wants a coarser alignment than the one assumed.
            StopDirectWrites();
            // The same bytes are retried through the cache at the same position.
            continue;
        }
        // A short pwrite continues the loop; 0 or an error stops it, and the bytes already written
        // are returned.
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
        m_position += n;
    }
    return done;
}

std::int64_t TFileStream::Size() const {
    struct stat st {};
    // A closed stream or a failing fstat reports size 0, which also makes Seek clamp the position
    // to 0.
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) {
        return 0;
    }
    return st.st_size;
}

void TFileStream::Seek(std::int64_t position) {
    m_position = std::clamp<std::int64_t>(position, 0, Size());
}

bool TFileStream::Truncate(std::int64_t size) {
    if (m_fd < 0 || ::ftruncate(m_fd, size) != 0) {
        return false;
    }
    // Cutting the file pulls the position back to the new end; extending the file leaves the
    // position where it was.
    m_position = std::min(m_position, size);
    return true;
}

}  // namespace lm
