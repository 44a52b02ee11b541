// Byte streams: a small seekable-stream interface with a growable in-memory stream and a file
// stream that reads and writes at explicit offsets (pread/pwrite), so that file contents of any
// size can be passed through without being held in memory whole.
//
// Results: Read and Write return the number of bytes moved (0 at the end or on failure, never
// negative). Thread safety: none; one thread at a time per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lm {

class TStream {
public:
    virtual ~TStream() = default;

    // Reads up to count bytes at the position and advances it.
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    // Writes count bytes at the position (growing the stream as needed) and advances it.
    virtual std::size_t Write(const void* buffer, std::size_t count) = 0;
    virtual std::int64_t Size() const = 0;
    virtual std::int64_t Position() const = 0;
    // Moves the position; clamped to 0 .. Size().
    virtual void Seek(std::int64_t position) = 0;

    std::int64_t Remaining() const { return Size() - Position(); }
};

// A stream over an owned byte vector.
class TMemoryStream final : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::string_view bytes);

    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Size() const override { return static_cast<std::int64_t>(m_data.size()); }
    std::int64_t Position() const override { return static_cast<std::int64_t>(m_position); }
    void Seek(std::int64_t position) override;

    // Empties the stream (position 0); keeps the capacity.
    void Clear();
    const std::uint8_t* Data() const { return m_data.data(); }
    std::uint8_t* Data() { return m_data.data(); }
    // The whole content as text (for tests and small items).
    std::string_view View() const {
        return {reinterpret_cast<const char*>(m_data.data()), m_data.size()};
    }

private:
    std::vector<std::uint8_t> m_data;
    std::size_t m_position = 0;
};

// A stream over a file descriptor owned by the stream.
class TFileStream final : public TStream {
public:
    enum class TMode { kRead, kReadWrite, kCreate };

    // kRead opens an existing file; kReadWrite opens an existing file for both; kCreate creates
    // or truncates. IsOpen() tells whether it worked; a closed stream reads and writes nothing.
    TFileStream(const std::string& path, TMode mode);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    // The file descriptor, for calls that read the file by offset (sendfile); the stream keeps
    // owning it.
    int Descriptor() const { return m_fd; }
    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Size() const override;
    std::int64_t Position() const override { return m_position; }
    void Seek(std::int64_t position) override;
    // Cuts or extends the file to size bytes. False on failure.
    bool Truncate(std::int64_t size);
    // Writes from here on bypass the page cache where the file system allows it (O_DIRECT):
    // for a large file that is written once and not read back soon. Writes whose buffer,
    // length or position are not aligned to kDirectAlignment go through the cache, and so does
    // everything after them. False when the file stays cached.
    bool PreferDirectWrites();
    static constexpr std::size_t kDirectAlignment = 4096;

private:
    void StopDirectWrites();

    int m_fd = -1;
    std::int64_t m_position = 0;
    bool m_direct = false;
};

}  // namespace lm
