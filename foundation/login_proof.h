// The login proof that every client of the protocol sends and the server checks: the MD5 digest
// (over UTF-16LE, 32 upper-case hexadecimal digits) of "!" + the account's password digest +
// the challenge ("uid") of the connection's server information. The password itself never
// travels; the server stores only the password digest.
//
// Thread safety: all functions are pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace lm {

// The password digest the catalogue stores for an account: MD5 over the password's UTF-16LE
// bytes. Empty when the password is not well-formed UTF-8.
std::string PasswordDigest(std::string_view password);

// The proof a client sends for an account whose password digest it knows. Empty when the
// digest cannot be computed.
std::string LoginProof(std::string_view passwordDigest, std::string_view challenge);

// True when `proof` is the proof for `storedDigest` and `challenge`. An account without a
// stored digest has no secret to prove: nothing matches it. The comparison takes the same
// time wherever the texts differ.
bool CheckLoginProof(std::string_view storedDigest, std::string_view challenge,
                     std::string_view proof);

}  // namespace lm
