// Secrets kept at rest in the catalogue (the password digests of sync servers) are sealed with
// AES-256-GCM under a key of this installation: a file of 32 random bytes, mode 0600, created
// at the first start. A sealed text reads "sealed:1:" + base64(nonce | ciphertext | tag); any
// other text is a secret still in the clear (written by an older version).
//
// Thread safety: a TSecretBox is immutable after Open; Seal and Unseal may run concurrently.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace lm {

class TSecretBox final {
public:
    static constexpr std::string_view kPrefix = "sealed:1:";

    // Reads the key file, or creates it (exclusively, mode 0600) when it does not exist.
    // Nothing, with the reason in error, when it cannot be read or made, or is not 32 bytes.
    static std::optional<TSecretBox> Open(const std::string& keyPath, std::string* error);

    // The sealed form of the text (a fresh random nonce each time).
    std::string Seal(std::string_view plain) const;
    // The text a sealed form holds; nothing when it is not sealed or was sealed under another
    // key or altered.
    std::optional<std::string> Unseal(std::string_view sealed) const;
    static bool IsSealed(std::string_view text) { return text.substr(0, kPrefix.size()) == kPrefix; }

private:
    std::array<unsigned char, 32> m_key{};
};

}  // namespace lm
