// TCustomUnicodeCodec: the base of every text codec. A codec turns bytes of its encoding into
// UTF-16 units (bulk Decode), UTF-8 (DecodeUtf8) or code points (ReadChar), and back (Encode,
// EncodeChar, WriteChar). Instances keep per-stream state (the read-ahead of ReadChar and the
// byte handlers) and are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/text_codecs.h"

namespace lm {

// How ReadChar treats line ends: passed through, or CR and CR LF both delivered as LF.
enum class TReadLineFeed { kPassThrough = 0, kToLF = 1 };
// What WriteLine writes for LF.
enum class TWriteLineFeed { kLF = 0, kCR = 1, kCRLF = 2 };

// One character delivered by ReadChar; bytesUsed is 0 at the end of the input.
struct TCodecChar {
    char32_t codePoint = 0;
    std::size_t bytesUsed = 0;
};

class TCustomUnicodeCodec {
public:
    // Reads up to count bytes into buffer; returns how many (0 at the end of the input).
    using TReadBytes = std::function<std::size_t(std::uint8_t* buffer, std::size_t count)>;
    // Writes all count bytes.
    using TWriteBytes = std::function<void(const std::uint8_t* bytes, std::size_t count)>;

    explicit TCustomUnicodeCodec(const TCodecClass& codecClass) : m_class(codecClass) {}
    virtual ~TCustomUnicodeCodec() = default;
    TCustomUnicodeCodec(const TCustomUnicodeCodec&) = delete;
    TCustomUnicodeCodec& operator=(const TCustomUnicodeCodec&) = delete;

    const TCodecClass& CodecClass() const { return m_class; }
    const char* EncodingName() const { return m_class.encodingName; }

    void SetReadLineFeed(TReadLineFeed option) { m_readLineFeed = option; }
    void SetWriteLineFeed(TWriteLineFeed option) { m_writeLineFeed = option; }
    void SetReadBytesHandler(TReadBytes handler) { m_readBytes = std::move(handler); }
    void SetWriteBytesHandler(TWriteBytes handler) { m_writeBytes = std::move(handler); }

    // The next character from the read-bytes handler, with the read line-feed option
    // applied. Throws EConvertError on undecodable input (an incomplete sequence at the end
    // of the input included).
    TCodecChar ReadChar();
    // Encodes one code point through the write-bytes handler (EncodeChar's errors).
    void WriteChar(char32_t codePoint);
    // WriteChar with the write line-feed option applied to LF.
    void WriteLine(char32_t codePoint);

    // Bulk decoding into at most outCapacity UTF-16 units. Stops when the output is full or
    // before an incomplete sequence at the end of the input, which is kept for the next call
    // unless atEnd is set (then it is undecodable). Throws EConvertError on undecodable input;
    // produced/consumed are then not updated.
    virtual void Decode(const std::uint8_t* bytes, std::size_t count, std::size_t& produced,
                        std::size_t& consumed, std::size_t outCapacity, char16_t* out,
                        bool atEnd = false);
    // Bulk decoding appended to `out` as UTF-8; returns the bytes consumed (an incomplete
    // sequence at the end is left as for Decode). On undecodable input throws EConvertError;
    // `out` then holds everything decoded before it.
    virtual std::size_t DecodeUtf8(const std::uint8_t* bytes, std::size_t count, std::string& out,
                                   bool atEnd);
    // Bulk encoding of UTF-16 units appended to `out`; a surrogate pair is one character.
    virtual void Encode(const char16_t* units, std::size_t count, std::string& out);
    // Appends the bytes of one code point; throws when the encoding has no equivalent.
    virtual void EncodeChar(char32_t codePoint, std::string& out) = 0;

protected:
    // Decodes one character from bytes[0, count), count > 0. Returns the bytes used with
    // codePoint set; a surrogate value stands for a lone surrogate. Returns 0 when the input
    // ends inside a sequence and atEnd is false. Throws EConvertError on undecodable input.
    virtual std::size_t DecodeChar(const std::uint8_t* bytes, std::size_t count, bool atEnd,
                                   char32_t& codePoint) = 0;
    // What a lone surrogate decodes to: U+FFFD unless the encoding raises instead.
    virtual char32_t LoneSurrogate(char32_t codePoint);
    // Throws EConvertError "Invalid <encoding> encoding".
    [[noreturn]] void RaiseInvalid() const;

private:
    TCodecChar ReadRawChar();

    const TCodecClass& m_class;
    TReadLineFeed m_readLineFeed = TReadLineFeed::kPassThrough;
    TWriteLineFeed m_writeLineFeed = TWriteLineFeed::kLF;
    TReadBytes m_readBytes;
    TWriteBytes m_writeBytes;
    // Bytes read from the handler but not yet decoded (at most one long sequence).
    std::uint8_t m_pending[8] = {};
    std::size_t m_pendingCount = 0;
    // One character read ahead while looking for the LF of a CR LF.
    TCodecChar m_readAhead;
    bool m_hasReadAhead = false;
};

// The factory of a codec class: `TCodecClass{"TUTF8Codec", "UTF-8", &CreateCodec<TUTF8Codec>}`.
template <class TCodec>
std::unique_ptr<TCustomUnicodeCodec> CreateCodec() {
    return std::make_unique<TCodec>();
}

// Formats like the platform's Format: "%X" and "%8.8X" style hexadecimal, upper case.
std::string HexText(std::uint32_t value, int minDigits = 1);

}  // namespace lm
