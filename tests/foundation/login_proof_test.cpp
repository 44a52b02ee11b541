/*
 * Checks the MD5 helpers used for login: the hex digest of text's UTF-16 little-endian form, the
 * password digest, and a proof built from that digest and a challenge. The proof must match
 * exactly, in case and length. It is refused when the stored digest is empty or the challenge
 * differs.
 */
#include "foundation/login_proof.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "foundation/md5_digest.h"

namespace lm {
namespace {

// Expected digests computed independently (Python hashlib over str.encode("utf-16-le")).
TEST(Md5Digest, DigestsOverUtf16LittleEndian) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "4144E195F46DE78A3623DA7364D04F11"},
        {"Grüße €", "CFB34560733D12B68028978B095145DC"},
        {"\xF0\x9F\x98\x80", "713B431F5CAA0D142BEA157989C96852"},  // U+1F600, a surrogate pair
    };
    for (const auto& [text, digest] : cases) {
        EXPECT_EQ(Md5HexUtf16(text), digest) << text;
    }
    // Text that is not valid UTF-8 gives an empty string instead of a digest.
    EXPECT_EQ(Md5HexUtf16("\xFF"), "");  // not UTF-8
}

TEST(LoginProof, ProofOverDigestAndChallenge) {
    const std::string challenge = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
    const std::string digest = PasswordDigest("secret");
    EXPECT_EQ(digest, "09433E1853385270B51511571E35EECA");
    // Digest and proof are upper-case hex of 32 characters, two per byte of the 16-byte MD5
    // result.
    const std::string proof = LoginProof(digest, challenge);
    EXPECT_EQ(proof, "A00ECFEF945B8539BCCE02B641E41997");

    EXPECT_TRUE(CheckLoginProof(digest, challenge, proof));
    const std::pair<std::string, std::string> refused[] = {
        {digest, "a00ecfef945b8539bcce02b641e41997"},  // case matters: the proof is exact text
        {digest, proof.substr(1)},
        {digest, proof + "0"},
        {digest, ""},
        {PasswordDigest("Secret"), proof},
        {"", LoginProof("", challenge)},  // no stored digest: nobody logs in
    };
    for (const auto& [stored, sent] : refused) {
        EXPECT_FALSE(CheckLoginProof(stored, challenge, sent)) << stored << " / " << sent;
    }
    EXPECT_FALSE(CheckLoginProof(digest, "{00000000-0000-0000-0000-000000000000}", proof));
}

}  // namespace
}  // namespace lm
