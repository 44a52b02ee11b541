// Text codecs: one class per encoding, chosen by class or by encoding name, that turn bytes
// into UTF-16 code units and back; encoding detection for XML input; and conversions to and
// from the UTF-8 strings that the rest of the system keeps its text in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace lm {

class TCustomUnicodeCodec;

// A codec class: the encoding's canonical name and a factory. Instances are static and
// compared by address.
struct TCodecClass {
    const char* className;     // "TUTF8Codec"
    const char* encodingName;  // "UTF-8", used in error messages
    std::unique_ptr<TCustomUnicodeCodec> (*create)();
};

// Raised for undecodable input or unencodable characters; what() is the system's message,
// e.g. "Invalid UTF-8 encoding" or "Unicode code point $100 has no equivalent in ISO-8859-1".
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class EUnicodeCodecException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The codec classes used by name elsewhere.
const TCodecClass& UTF8CodecClass();
const TCodecClass& UTF16LECodecClass();
const TCodecClass& UTF16BECodecClass();

// Case-insensitive (ASCII letters) look-up in the name table; nullptr when unknown.
const TCodecClass* CodecClassForName(std::string_view name);

// Byte-order marks only: FF FE UTF-16LE (2), FE FF UTF-16BE (2), EF BB BF UTF-8 (3).
// Returns {nullptr, 0} without a mark.
std::pair<const TCodecClass*, int> DetectCodec(const std::uint8_t* bytes, std::size_t count);

// The XML loader's detection over the first bytes of a document: byte-order mark, then the
// first two bytes, then an encoding pseudo-attribute in the XML declaration. Returns nullptr
// when the declaration names an encoding that no codec knows (the load then fails).
const TCodecClass* DetectEncoding(const std::uint8_t* bytes, std::size_t count);

// Result of a whole-buffer conversion to UTF-8. On an undecodable sequence the conversion
// stops there: `text` holds everything decoded before it, `ok` is false and `error` is the
// message. An incomplete sequence at the very end of the input is such an error.
struct TDecodeResult {
    std::string text;
    bool ok = true;
    std::string error;
};

// Decodes bytes in the codec class's encoding into UTF-8. A byte-order mark is not skipped
// (it becomes U+FEFF). For UTF-8 input, 4-byte sequences keep their character and a
// surrogate pair written as two 3-byte sequences is combined into one 4-byte sequence.
TDecodeResult DecodeToUtf8(const TCodecClass& codecClass, const std::uint8_t* bytes,
                           std::size_t count);

// Encodes UTF-8 text in the codec class's encoding. Throws EConvertError or
// EUnicodeCodecException (with the system's message) for a character the encoding lacks, and
// EConvertError("Invalid UTF-8 encoding") when `utf8` is not well-formed.
std::string EncodeFromUtf8(const TCodecClass& codecClass, std::string_view utf8);

// Length of the longest prefix of `bytes` that is well-formed UTF-8 that needs no change:
// no invalid, overlong or truncated sequence and no surrogate code point encoded as a
// 3-byte sequence. Equal to count when the whole buffer can be used as it is.
std::size_t Utf8CleanPrefix(const std::uint8_t* bytes, std::size_t count);

// Decodes the whole buffer into UTF-16 units. Throws EConvertError on undecodable input,
// including an incomplete sequence at the end.
std::u16string DecodeToString(const TCodecClass& codecClass, const std::uint8_t* bytes,
                              std::size_t count);

// Encodes UTF-16 units with the given codec (as its bulk Encode does).
std::string EncodeToBytes(TCustomUnicodeCodec& codec, std::u16string_view text);

}  // namespace lm
