/*
 * Computes MD5 through OpenSSL's EVP interface. Md5HexUtf16 first converts the UTF-8 text to
 * UTF-16LE bytes and then hashes those bytes.
 */
#include "foundation/md5_digest.h"

#include <openssl/evp.h>

#include <memory>

#include "foundation/text_codecs.h"
#include "foundation/utils.h"

namespace lm {

std::string Md5Hex(std::string_view bytes) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The smart pointer frees the context on every return. Any failing step yields an empty string
    // instead of a digest.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        return {};
    }
    return HexText(digest, length);
}

std::string Md5HexUtf16(std::string_view utf8Text) {
    // An exception from the conversion or the hashing becomes an empty result, which keeps the
    // function from throwing.
    try {
        return Md5Hex(EncodeFromUtf8(UTF16LECodecClass(), utf8Text));
    } catch (...) {
        return {};
    }
}

}  // namespace lm
