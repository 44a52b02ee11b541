/*
 * Turns a byte source into UTF-16 units that ReadChar and AtEnd take from the window
 * m_buffer[m_index, m_limit). Fill tops that window up. It reads raw bytes into m_raw after any
 * bytes left over from the last call, then hands them to DecodeRaw. DecodeRaw appends the decoded
 * units at m_limit and moves the undecoded tail of m_raw to its front for the next read. A
 * zero-byte read marks the source as ended, and from then on the codec is told the input is
 * complete.
 */
#include "foundation/unicode_reader.h"

#include <algorithm>
#include <cstring>

namespace lm {
namespace {

// Compaction thresholds: move the remaining units to the front only when few remain or the
// read index has gone far, so that the common path never moves data.
constexpr std::size_t kFewUnitsLeft = 4097;
constexpr std::size_t kFarIndex = 262143;

}  // namespace

TUnicodeReader::TUnicodeReader(AReader& source, TCustomUnicodeCodec* codec)
    : m_source(source),
      m_codec(codec),
      m_startPosition(source.GetPosition()),
      m_raw(std::make_unique<std::uint8_t[]>(kRawBufferSize)) {}

TUnicodeReader::TUnicodeReader(std::unique_ptr<AReader> source,
                               std::unique_ptr<TCustomUnicodeCodec> codec)
    : m_ownedSource(std::move(source)),
      m_ownedCodec(std::move(codec)),
      m_source(*m_ownedSource),
      m_codec(m_ownedCodec.get()),
      m_startPosition(m_source.GetPosition()),
      m_raw(std::make_unique<std::uint8_t[]>(kRawBufferSize)) {}

std::size_t TUnicodeReader::Fill(std::size_t n) {
    std::size_t available = m_limit - m_index;
    // Enough units are already buffered, so nothing is read or moved.
    if (available >= n) return available;
    if (available == 0) {
        m_index = m_limit = 0;
    } else if (available < kFewUnitsLeft || m_index > kFarIndex) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_index, available * sizeof(char16_t));
        m_index = 0;
        m_limit = available;
    }
    // One read can give fewer than n units, for instance after a short read or when bytes are held
    // back as an incomplete sequence, so reading repeats. After a zero read DecodeRaw still runs
    // once with m_sourceEnded set, so the codec can flush a cut-off tail or reject it.
    while (m_limit - m_index < n && !m_sourceEnded) {
        const std::size_t got =
            m_source.Read(m_raw.get() + m_rawCount, kRawBufferSize - m_rawCount);
        if (got == 0) m_sourceEnded = true;
        m_rawCount += got;
        DecodeRaw();
    }
    return m_limit - m_index;
}

void TUnicodeReader::DecodeRaw() {
    std::size_t offset = 0;
    if (m_codec != nullptr) {
        for (;;) {
            // Makes room for at least kRawBufferSize units before each codec call, and the codec
            // writes at most space units.
            if (m_buffer.size() - m_limit < kRawBufferSize)
                m_buffer.resize(m_limit + kRawBufferSize);
            const std::size_t space = m_buffer.size() - m_limit;
            std::size_t produced = 0;
            std::size_t consumed = 0;
            m_codec->Decode(m_raw.get() + offset, m_rawCount - offset, produced, consumed, space,
                            m_buffer.data() + m_limit, m_sourceEnded);
            m_limit += produced;
            offset += consumed;
            // Stops when every byte is used, or when the codec filled less than the room it was
            // given, which means it is holding the rest back. A full output means more may follow,
            // so the loop runs again with fresh room.
            if (offset == m_rawCount || produced < space) break;
        }
    } else {
        // Without a codec, each byte pair is one little-endian unit and an odd last byte waits in
        // m_raw. For example, the bytes 41 00 42 give the unit 0x0041 and keep 42.
        const std::size_t units = m_rawCount / 2;
        if (m_buffer.size() - m_limit < units) m_buffer.resize(m_limit + kRawBufferSize);
        for (std::size_t i = 0; i < units; ++i) {
            m_buffer[m_limit + i] = static_cast<char16_t>(m_raw[2 * i] | (m_raw[2 * i + 1] << 8));
        }
        m_limit += units;
        offset = 2 * units;
    }
    m_rawCount -= offset;
    // Shifts the unconsumed bytes to the start of m_raw, where the next Read appends after them.
    std::memmove(m_raw.get(), m_raw.get() + offset, m_rawCount);
}

}  // namespace lm
