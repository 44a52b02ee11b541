// MD5 digests (RFC 1321) of text as the system hashes it: over the UTF-16LE bytes of the
// text, written as 32 upper-case hexadecimal digits: the password digests, the login proofs
// and the monitor handshake's proof.
#pragma once

#include <string>
#include <string_view>

namespace lm {

// The digest of the UTF-16LE form of the UTF-8 text. Empty when the text is not well-formed
// UTF-8 or the digest cannot be computed. Thread-safe.
std::string Md5HexUtf16(std::string_view utf8Text);

// The digest of raw bytes, as 32 upper-case hexadecimal digits; empty on failure.
std::string Md5Hex(std::string_view bytes);

}  // namespace lm
