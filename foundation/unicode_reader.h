// TUnicodeReader: a buffered stream of UTF-16 units decoded from a byte reader. Bytes are read
// in 64 KiB raw blocks and decoded in bulk, so that ReadChar is a bounds check and an array
// read. Without a codec the bytes are taken as little-endian UTF-16. Used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/readers.h"
#include "foundation/unicode_codec.h"

namespace lm {

class EUnicodeReader : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// "Read error": ReadChar found no unit to deliver.
class EUnicodeReaderReadError : public EUnicodeReader {
public:
    EUnicodeReaderReadError() : EUnicodeReader("Read error") {}
};

class TUnicodeReader {
public:
    static constexpr std::size_t kRawBufferSize = 65536;

    // Borrows the source and the codec (may be null), which must outlive the reader.
    explicit TUnicodeReader(AReader& source, TCustomUnicodeCodec* codec = nullptr);
    // Owns the source and the codec (may be null).
    TUnicodeReader(std::unique_ptr<AReader> source, std::unique_ptr<TCustomUnicodeCodec> codec);
    TUnicodeReader(const TUnicodeReader&) = delete;
    TUnicodeReader& operator=(const TUnicodeReader&) = delete;

    // The next unit. Throws EUnicodeReaderReadError at the end of the input and the codec's
    // EConvertError on undecodable input.
    char16_t ReadChar() {
        if (m_index < m_limit || Fill(1) > 0) return m_buffer[m_index++];
        throw EUnicodeReaderReadError();
    }
    // True when every unit has been read. Decodes what remains, so it may raise the codec's
    // EConvertError (for instance for a sequence cut off by the end of the input).
    bool AtEnd() { return m_index >= m_limit && Fill(1) == 0; }
    // Makes at least n units available unless the input ends first; returns how many are.
    std::size_t Fill(std::size_t n);

    // The source's position when the reader was created.
    std::int64_t StartPosition() const { return m_startPosition; }

private:
    void DecodeRaw();

    std::unique_ptr<AReader> m_ownedSource;
    std::unique_ptr<TCustomUnicodeCodec> m_ownedCodec;
    AReader& m_source;
    TCustomUnicodeCodec* m_codec;
    std::int64_t m_startPosition;
    std::u16string m_buffer;
    std::size_t m_index = 0;
    std::size_t m_limit = 0;
    std::unique_ptr<std::uint8_t[]> m_raw;
    std::size_t m_rawCount = 0;
    bool m_sourceEnded = false;
};

}  // namespace lm
