/*
 * Derives login proofs from password digests and checks them. CheckLoginProof recomputes the
 * expected proof with LoginProof and compares it with the received one over its whole length.
 */
#include "foundation/login_proof.h"

#include "foundation/md5_digest.h"

namespace lm {

std::string PasswordDigest(std::string_view password) {
    return Md5HexUtf16(password);
}

std::string LoginProof(std::string_view passwordDigest, std::string_view challenge) {
    std::string text = "!";
    text.append(passwordDigest);
    text.append(challenge);
    return Md5HexUtf16(text);
}

bool CheckLoginProof(std::string_view storedDigest, std::string_view challenge,
                     std::string_view proof) {
    if (storedDigest.empty()) {
        return false;
    }
    const std::string expected = LoginProof(storedDigest, challenge);
    // A failed digest gives an empty expected proof, which is rejected so that an empty proof
    // cannot match. Unequal lengths are rejected before the loop indexes proof.
    if (expected.empty() || expected.size() != proof.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        difference |= static_cast<unsigned char>(expected[i] ^ proof[i]);
    }
    return difference == 0;
}

}  // namespace lm
