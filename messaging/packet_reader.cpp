/*
 * Assembles packets from one byte buffer that fills at m_end and drains at m_start. Next reads a
 * 4-byte little-endian frame length, skips zero and negative lengths, and waits until the whole
 * frame is buffered. A frame holds a document length and an attachment count, the XML document,
 * each attachment prefixed by its length, and, when a stream is announced, an 8-byte stream
 * length. The stream bytes follow the frame; ReadStream and StreamConsumedElsewhere count them
 * off. Any refusal sets a flag that makes every later Next return kRefused until Reset.
 */
#include "messaging/packet_reader.h"

#include <algorithm>
#include <cstring>

#include "foundation/log_file.h"
#include "messaging/xml_packet.h"

namespace lm {

namespace {

// Builds T from sizeof(T) little-endian bytes, walking from the last byte to the first: 01 02 00
// 00 gives 0x0201 = 513. Shifting happens in the unsigned type, and the final cast yields a
// negative value when the top bit is set.
template <typename T>
T GetLE(const std::uint8_t* p) {
    std::make_unsigned_t<T> bits = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) {
        bits = static_cast<std::make_unsigned_t<T>>((bits << 8) | p[i]);
    }
    return static_cast<T>(bits);
}

}  // namespace

void TPacketReader::SetMaxFrameBytes(std::int64_t bytes) {
    // A limit of 0 or below keeps the 64 MiB default.
    m_maxFrameBytes = bytes > 0 ? bytes : kDefaultMaxFrameBytes;
}

std::uint8_t* TPacketReader::Reserve(std::size_t size) {
    // Compaction happens only when the free tail is too small and consumed bytes sit at the front.
    if (m_buffer.size() - m_end < size && m_start > 0) {
        // Compact: move the unread bytes to the front instead of growing.
        std::memmove(m_buffer.data(), m_buffer.data() + m_start, m_end - m_start);
        m_end -= m_start;
        m_start = 0;
    }
    if (m_buffer.size() - m_end < size) {
        // Growth at least doubles: size 1000, m_end 900 and a request of 300 give max(1200, 2000)
        // = 2000.
        m_buffer.resize(std::max(m_end + size, m_buffer.size() * 2));
    }
    return m_buffer.data() + m_end;
}

void TPacketReader::Commit(std::size_t size) {
    // Clamped so that committing more than was reserved cannot push m_end past the buffer.
    m_end = std::min(m_end + size, m_buffer.size());
}

void TPacketReader::Append(const void* bytes, std::size_t size) {
    if (size == 0) {
        return;
    }
    std::memcpy(Reserve(size), bytes, size);
    Commit(size);
}

void TPacketReader::Reset() {
    m_start = m_end = 0;
    m_pending = 0;
    m_streamRemaining = 0;
    m_refused = false;
    m_invalidFrames = 0;
    m_error.clear();
}

void TPacketReader::Consume(std::size_t size) {
    m_start += size;
    // Once everything has been read, both indices return to 0, so the next Reserve gets the whole
    // buffer without a memmove.
    if (m_start >= m_end) {
        m_start = m_end = 0;
    }
}

TPacketReader::TStatus TPacketReader::Refuse(std::string error) {
    // Sticky: Next checks this flag first and refuses every later call.
    m_refused = true;
    m_error = std::move(error);
    return TStatus::kRefused;
}

std::size_t TPacketReader::ReadStream(void* buffer, std::size_t size) {
    // The smallest of the request, the stream bytes remaining and the bytes buffered: a request of
    // 4096 with 100 remaining and 50 buffered copies 50.
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::int64_t>({static_cast<std::int64_t>(size), m_streamRemaining,
                                static_cast<std::int64_t>(Buffered())}));
    if (n > 0) {
        std::memcpy(buffer, m_buffer.data() + m_start, n);
        Consume(n);
        m_streamRemaining -= static_cast<std::int64_t>(n);
    }
    return n;
}

void TPacketReader::StreamConsumedElsewhere(std::size_t size) {
    // Clamped at 0, so overcounting cannot leave a negative remainder.
    m_streamRemaining =
        std::max<std::int64_t>(0, m_streamRemaining - static_cast<std::int64_t>(size));
}

TPacketReader::TStatus TPacketReader::Next(std::unique_ptr<TXMLPacket>& packet) {
    // Cleared so that a caller never sees an earlier packet after a return other than kPacket.
    packet.reset();
    if (m_refused) {
        return TStatus::kRefused;
    }
    // Stream bytes the consumer left in the buffer are dropped to stay in step.
    if (m_streamRemaining > 0) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::int64_t>(m_streamRemaining, static_cast<std::int64_t>(Buffered())));
        Consume(n);
        m_streamRemaining -= static_cast<std::int64_t>(n);
        // The rest of the stream has not arrived yet; later calls keep dropping it as it comes.
        if (m_streamRemaining > 0) {
            return TStatus::kNeedMore;
        }
    }
    // A nonzero m_pending means the header was consumed by an earlier call that returned
    // kNeedMore, so it is not read again.
    while (m_pending == 0) {
        if (Buffered() < 4) {
            return TStatus::kNeedMore;
        }
        const std::int32_t length = GetLE<std::int32_t>(m_buffer.data() + m_start);
        Consume(4);
        if (length < 0) {
            // Logged once per connection, so that a stream of them cannot flood the log; a
            // peer that keeps sending them is not speaking this protocol.
            if (++m_invalidFrames == 1) {
                Log("Invalid socket size " + std::to_string(length) + " message received.");
            }
            if (m_invalidFrames >= kMaxInvalidFrames) {
                return Refuse(std::to_string(m_invalidFrames) + " invalid frame lengths");
            }
            continue;
        }
        // An empty frame is skipped silently and does not count as invalid.
        if (length == 0) {
            continue;
        }
        if (length > MaxFrameBytes()) {
            return Refuse("frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                          std::to_string(MaxFrameBytes()) + " bytes");
        }
        // A frame must at least hold the document length and the attachment count, 4 bytes each.
        if (length < 8) {
            return Refuse("frame of " + std::to_string(length) + " bytes is too short");
        }
        m_pending = length;
    }
    const std::size_t frameSize = static_cast<std::size_t>(m_pending);
    // The buffer grows with the bytes that arrive, never ahead to the announced length: a
    // header alone commits no memory.
    if (Buffered() < frameSize) {
        return TStatus::kNeedMore;
    }
    const std::uint8_t* frame = m_buffer.data() + m_start;
    const std::int32_t xmlLength = GetLE<std::int32_t>(frame);
    const std::int32_t count = GetLE<std::int32_t>(frame + 4);
    std::size_t offset = 8;
    // Checked against the space left rather than by adding to offset; frameSize is at least 8, so
    // the subtraction cannot wrap.
    if (xmlLength < 0 || static_cast<std::size_t>(xmlLength) > frameSize - offset) {
        return Refuse("document length " + std::to_string(xmlLength) + " does not fit the frame");
    }
    // -1 means no attachments but a trailing stream, 0 means neither.
    if (count < -1) {
        return Refuse("invalid attachment count " + std::to_string(count));
    }
    auto result = std::make_unique<TXMLPacket>();
    TXMLUnicode& doc = result->Document();
    doc.LoadFromBuffer(frame + offset, static_cast<std::size_t>(xmlLength));
    offset += static_cast<std::size_t>(xmlLength);
    // A stream is announced either by the count -1 or by a root attribute sc greater than 0.
    bool hasStream = count == -1;
    if (doc.SelectRoot()) {
        result->SetType(std::string(doc.Attribute("type").Value()));
        result->SetSubtype(std::string(doc.Attribute("subtype").Value()));
        hasStream = hasStream || doc.Attribute("sc").AsInteger(0) > 0;
    }
    for (std::int32_t i = 0; i < count; ++i) {
        if (frameSize - offset < 4) {
            return Refuse("attachment " + std::to_string(i) + " does not fit the frame");
        }
        const std::int32_t size = GetLE<std::int32_t>(frame + offset);
        offset += 4;
        if (size < 0 || static_cast<std::size_t>(size) > frameSize - offset) {
            return Refuse("attachment " + std::to_string(i) + " does not fit the frame");
        }
        auto stream = std::make_unique<TMemoryStream>(std::string_view(
            reinterpret_cast<const char*>(frame + offset), static_cast<std::size_t>(size)));
        result->AddAttachment(std::move(stream), 0);
        offset += static_cast<std::size_t>(size);
    }
    std::int64_t streamSize = 0;
    if (hasStream) {
        if (frameSize - offset < 8) {
            return Refuse("stream length does not fit the frame");
        }
        // Any bytes after this length inside the frame are skipped by Consume(frameSize).
        streamSize = GetLE<std::int64_t>(frame + offset);
        if (streamSize < 0) {
            return Refuse("negative stream length " + std::to_string(streamSize));
        }
    }
    result->SetTrailingStream(hasStream, streamSize);
    Consume(frameSize);
    m_pending = 0;
    if (Buffered() == 0 && m_buffer.size() > kKeptCapacity) {
        // A large frame's space is not kept for the rest of the connection.
        std::vector<std::uint8_t>().swap(m_buffer);
        m_start = m_end = 0;
    }
    // Set only after the frame is consumed, so the next buffered bytes are the stream's first
    // bytes.
    m_streamRemaining = streamSize;
    packet = std::move(result);
    return TStatus::kPacket;
}

}  // namespace lm
