// Byte readers: the AReader interface over memory or a file, with AReaderEx's helpers for
// reading strings, peeking, matching and searching. A reader is used by one thread at a time.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lm {

// "Read error" (a required read returned fewer bytes), "Seek error", "Skip error".
class EReader : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// "File open error", "File error", "File seek error".
class EFileReader : public EReader {
public:
    using EReader::EReader;
};

class AReader {
public:
    virtual ~AReader() = default;
    virtual std::int64_t GetPosition() const = 0;
    virtual void SetPosition(std::int64_t position) = 0;
    // Negative when the size is unknown.
    virtual std::int64_t GetSize() const = 0;
    // Copies up to count bytes; returns how many (0 at the end).
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    virtual bool AtEnd() const = 0;
};

// Helpers over AReader. Every Peek, Match and Find leaves the position unchanged. Offsets
// returned by the Find operations are relative to the position; a negative maxCount means
// no limit, otherwise only the next maxCount bytes are searched.
class AReaderEx : public AReader {
public:
    // Reads exactly count bytes or raises EReader("Read error").
    void ReadBuffer(void* buffer, std::size_t count);
    // Up to count bytes (shorter at the end).
    std::string ReadString(std::size_t count);
    // Up to count little-endian UTF-16 units.
    std::u16string ReadWideString(std::size_t count);
    // Everything from the position to the end.
    std::string ReadAll();
    std::string ReadAllFromStart();
    // EReader("Read error") at the end.
    std::uint8_t ReadByte();

    std::size_t Peek(void* buffer, std::size_t count);
    std::string PeekString(std::size_t count);
    // The next byte, or -1 at the end.
    int PeekByte();
    // count when the next count bytes equal `bytes` (ASCII letters folded unless
    // caseSensitive), otherwise -1.
    std::int64_t Match(const void* bytes, std::size_t count, bool caseSensitive);
    bool MatchString(std::string_view text, bool caseSensitive);
    // Moves the position forward; EReader("Skip error") for a negative count.
    void Skip(std::int64_t count);

    // Offset of the first byte that is (equal) or is not (!equal) `byte`; -1 if none.
    std::int64_t FindByte(std::uint8_t byte, bool equal, std::int64_t maxCount);
    // Offset of the first byte in (inSet) or not in (!inSet) the set; -1 if none.
    std::int64_t FindByteInSet(const std::bitset<256>& set, bool inSet, std::int64_t maxCount);
    // Offset of the first occurrence that starts within maxCount bytes; -1 if none.
    std::int64_t Find(const void* bytes, std::size_t count, bool caseSensitive,
                      std::int64_t maxCount);
    std::int64_t FindString(std::string_view text, std::int64_t maxCount, bool caseSensitive);
};

// Reads a caller-owned block of memory, which must outlive the reader. A negative size means
// unbounded: the caller guarantees that every byte read exists, and must not use ReadAll or an
// unlimited Find on such a reader.
class TMemoryReader final : public AReaderEx {
public:
    TMemoryReader(const void* data, std::int64_t size)
        : m_data(static_cast<const std::uint8_t*>(data)), m_size(size) {}

    std::int64_t GetPosition() const override { return m_position; }
    // EReader("Seek error") for a negative position or one beyond the size.
    void SetPosition(std::int64_t position) override;
    std::int64_t GetSize() const override { return m_size; }
    std::size_t Read(void* buffer, std::size_t count) override;
    bool AtEnd() const override { return m_size >= 0 && m_position >= m_size; }

private:
    const std::uint8_t* m_data;
    std::int64_t m_size;
    std::int64_t m_position = 0;
};

// How a file will be read: a hint passed to the kernel.
enum class TAccessHint { kNormal = 0, kRandom = 1, kSequential = 2 };

// Reads an existing file with pread. With shareReadOnly the reader holds an advisory shared
// lock (flock LOCK_SH) for its life, so that a writer that takes the exclusive lock waits; the
// open fails with "File open error" while another process holds that exclusive lock.
class TFileReader final : public AReaderEx {
public:
    // EFileReader("File open error") when the file cannot be opened.
    TFileReader(const std::string& path, bool shareReadOnly,
                TAccessHint accessHint = TAccessHint::kNormal);
    // Reads an open descriptor, closing it at destruction when ownsHandle.
    TFileReader(int fd, bool ownsHandle) : m_fd(fd), m_ownsHandle(ownsHandle) {}
    ~TFileReader() override;
    TFileReader(const TFileReader&) = delete;
    TFileReader& operator=(const TFileReader&) = delete;

    std::int64_t GetPosition() const override { return m_position; }
    // EFileReader("File seek error") for a negative position; beyond the end is allowed.
    void SetPosition(std::int64_t position) override;
    // EFileReader("File error") when the size cannot be read.
    std::int64_t GetSize() const override;
    // EFileReader("File error") when the read fails.
    std::size_t Read(void* buffer, std::size_t count) override;
    bool AtEnd() const override { return m_position >= GetSize(); }

private:
    int m_fd = -1;
    bool m_ownsHandle = true;
    std::int64_t m_position = 0;
};

}  // namespace lm
