// TPacketReader: the receive side of the packet wire format as a pure class over one growing
// byte buffer. Bytes are appended as they arrive (in any split); Next returns the packets in
// order. No socket is involved, so it can be tested and fuzzed on its own.
//
// Bounds: a frame length above MaxFrameBytes() (this reader's limit, default 64 MiB; trailing
// streams are not counted) is refused before anything is allocated for it; a frame whose
// inner lengths do not fit inside it is refused too. A refusal is final for this reader:
// the caller closes the connection. The buffer grows only with the bytes that arrive, so a
// frame header announcing a large frame commits nothing by itself. A negative frame length is
// logged as "Invalid socket size <n> message received." (the first one only) and skipped like
// a length of 0; the kMaxInvalidFrames-th one is refused.
//
// Trailing streams: after a packet that announces S stream bytes, StreamRemaining() is S.
// The consumer takes buffered bytes with ReadStream and reports bytes it read past the buffer
// (straight from the socket) with StreamConsumedElsewhere. Next discards whatever is left of
// a stream in the buffer before it looks for the next frame.
//
// Thread safety: none; the connection hands the reader from thread to thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lm {

class TXMLPacket;

class TPacketReader final {
public:
    enum class TStatus { kNeedMore, kPacket, kRefused };

    static constexpr std::int64_t kDefaultMaxFrameBytes = 64 * 1024 * 1024;
    static constexpr int kMaxInvalidFrames = 3;
    // Space kept once the buffer is empty; more is given back.
    static constexpr std::size_t kKeptCapacity = 1024 * 1024;
    // The largest frame this reader accepts; a limit that is not positive leaves the default.
    // Applies to frames whose length has not been read yet.
    void SetMaxFrameBytes(std::int64_t bytes);
    std::int64_t MaxFrameBytes() const { return m_maxFrameBytes; }

    // Space for at least `size` more bytes at the end of the buffer (compacts first).
    std::uint8_t* Reserve(std::size_t size);
    // Marks `size` bytes written into the space returned by Reserve as buffered.
    void Commit(std::size_t size);
    void Append(const void* bytes, std::size_t size);

    // The next complete packet, kNeedMore when none is buffered yet, or kRefused (see
    // Error()) when the input breaks the format or the limit.
    TStatus Next(std::unique_ptr<TXMLPacket>& packet);
    const std::string& Error() const { return m_error; }

    std::int64_t StreamRemaining() const { return m_streamRemaining; }
    // Copies up to `size` buffered stream bytes (never past the stream's end).
    std::size_t ReadStream(void* buffer, std::size_t size);
    void StreamConsumedElsewhere(std::size_t size);

    // Forgets every buffered byte and the frame and stream being assembled: a new connection
    // starts from a clean frame boundary.
    void Reset();

    std::size_t Buffered() const { return m_end - m_start; }
    std::size_t Capacity() const { return m_buffer.size(); }

private:
    TStatus Refuse(std::string error);
    void Consume(std::size_t size);

    std::int64_t m_maxFrameBytes = kDefaultMaxFrameBytes;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_start = 0;     // first unread byte
    std::size_t m_end = 0;       // end of the buffered bytes
    std::int32_t m_pending = 0;  // length of the frame being assembled (0 = none)
    std::int64_t m_streamRemaining = 0;
    bool m_refused = false;
    int m_invalidFrames = 0;
    std::string m_error;
};

}  // namespace lm
