/*
 * Keeps a symmetric key in a file and seals text under it with AES-256-GCM. Open loads the key, or
 * creates it when the file is missing in a way that leaves racing processes with one shared key. A
 * sealed text is kPrefix followed by the Base64 of nonce, ciphertext and tag, and Unseal splits
 * the decoded bytes at the same fixed sizes.
 */
#include "foundation/sealed_secret.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/base64.h"

namespace lm {

namespace {

// Twelve bytes is GCM's default IV length, so no IV length has to be set on the context.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

using TCipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Asks for one byte more than count so that an over-long file is noticed. For a 32-byte buffer, a
// 32-byte file yields 32 and a 40-byte file yields 33, which the caller rejects.
bool ReadAll(int fd, unsigned char* buffer, std::size_t count, std::size_t* read) {
    *read = 0;
    while (*read < count + 1) {
        unsigned char extra[1];
        unsigned char* target = *read < count ? buffer + *read : extra;
        const std::size_t want = *read < count ? count - *read : 1;
        const ssize_t n = ::read(fd, target, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        *read += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<TSecretBox> TSecretBox::Open(const std::string& keyPath, std::string* error) {
    TSecretBox box;
    int fd = ::open(keyPath.c_str(), O_RDONLY | O_CLOEXEC);
    // Only a missing file leads to creating a key. Any other open failure is reported below.
    if (fd < 0 && errno == ENOENT) {
        if (RAND_bytes(box.m_key.data(), static_cast<int>(box.m_key.size())) != 1) {
            if (error) *error = "no random bytes for a new key";
            return std::nullopt;
        }
        // The key is written whole and synced under a temporary name first, so keyPath never holds
        // a partly written key.
        const std::string temp = keyPath + ".new";
        ::unlink(temp.c_str());
        const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool written = out >= 0 &&
                       ::write(out, box.m_key.data(), box.m_key.size()) ==
                           static_cast<ssize_t>(box.m_key.size()) &&
                       ::fsync(out) == 0;
        if (out >= 0) ::close(out);
        // link() fails when another process made the key meanwhile: that key is then used.
        written = written && ::link(temp.c_str(), keyPath.c_str()) == 0;
        ::unlink(temp.c_str());
        if (written) return box;
        // After a failed create or link, the key file made by another process is read instead.
        fd = ::open(keyPath.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        if (error) *error = "cannot open the key file " + keyPath + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::size_t read = 0;
    const bool ok = ReadAll(fd, box.m_key.data(), box.m_key.size(), &read);
    ::close(fd);
    if (!ok || read != box.m_key.size()) {
        if (error) *error = "the key file " + keyPath + " does not hold a 32-byte key";
        return std::nullopt;
    }
    return box;
}

std::string TSecretBox::Seal(std::string_view plain) const {
    // The output is laid out as nonce, then ciphertext (as long as the plain text in GCM), then
    // tag.
    std::vector<unsigned char> out(kNonceBytes + plain.size() + kTagBytes);
    if (RAND_bytes(out.data(), kNonceBytes) != 1) return {};
    TCipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int length = 0;
    int final = 0;
    if (!context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, m_key.data(), out.data()) != 1 ||
        EVP_EncryptUpdate(context.get(), out.data() + kNonceBytes, &length,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out.data() + kNonceBytes + length, &final) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                            out.data() + kNonceBytes + plain.size()) != 1) {
        return {};
    }
    return std::string(kPrefix) +
           EncodeBase64(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

std::optional<std::string> TSecretBox::Unseal(std::string_view sealed) const {
    if (!IsSealed(sealed)) return std::nullopt;
    const auto bytes = DecodeBase64(sealed.substr(kPrefix.size()));
    // Fewer bytes than nonce plus tag cannot be a sealed text. Exactly that many bytes decode to
    // an empty plain text.
    if (!bytes || bytes->size() < kNonceBytes + kTagBytes) return std::nullopt;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
    const std::size_t textBytes = bytes->size() - kNonceBytes - kTagBytes;
    std::string plain(textBytes, '\0');
    std::array<unsigned char, kTagBytes> tag{};
    std::memcpy(tag.data(), data + kNonceBytes + textBytes, kTagBytes);
    TCipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int length = 0;
    int final = 0;
    // DecryptFinal fails when the tag does not match. Altered data or a different key therefore
    // yields nullopt rather than wrong text.
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, m_key.data(), data) != 1 ||
        EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                          data + kNonceBytes, static_cast<int>(textBytes)) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + length,
                            &final) != 1) {
        return std::nullopt;
    }
    return plain;
}

}  // namespace lm
