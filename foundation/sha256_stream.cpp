/*
 * Computes SHA-256 over the bytes that pass through a wrapped stream. Read and Write forward to
 * the inner stream and pass exactly the bytes moved to Add. DigestText finishes the OpenSSL
 * context once and caches the hex text, and Add then ignores input until Restart, reached through
 * HashExisting, begins a new digest. The first Restart creates the context, and later calls reuse
 * it.
 */
#include "foundation/sha256_stream.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>
#include <vector>

#include "foundation/utils.h"

namespace lm {

struct TSHA256Stream::TContext {
    explicit TContext(EVP_MD_CTX* context) : evp(context) {}
    // The context is freed here, so it is released whenever the stream is destroyed.
    ~TContext() { EVP_MD_CTX_free(evp); }
    TContext(const TContext&) = delete;
    TContext& operator=(const TContext&) = delete;
    EVP_MD_CTX* evp;
};

TSHA256Stream::TSHA256Stream(std::unique_ptr<TStream> inner)
    : m_ownedInner(std::move(inner)), m_inner(m_ownedInner.get()) {
    if (m_inner == nullptr) {
        throw std::invalid_argument("TSHA256Stream needs an inner stream");
    }
    Restart();
}

TSHA256Stream::TSHA256Stream(TStream& inner) : m_inner(&inner) {
    Restart();
}

TSHA256Stream::~TSHA256Stream() = default;

void TSHA256Stream::Restart() {
    if (!m_context) {
        EVP_MD_CTX* evp = EVP_MD_CTX_new();
        if (evp == nullptr) {
            throw std::bad_alloc();
        }
        m_context = std::make_unique<TContext>(evp);
    }
    // Re-initialising also discards any bytes added since the last start.
    if (EVP_DigestInit_ex(m_context->evp, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 digest cannot be started");
    }
    m_digest.clear();
}

void TSHA256Stream::Add(const void* bytes, std::size_t count) {
    // A finished digest takes no more input: the cached text stays what it was.
    if (count > 0 && m_digest.empty()) {
        EVP_DigestUpdate(m_context->evp, bytes, count);
    }
}

std::size_t TSHA256Stream::Read(void* buffer, std::size_t count) {
    const std::size_t n = m_inner->Read(buffer, count);
    Add(buffer, n);
    return n;
}

std::size_t TSHA256Stream::Write(const void* buffer, std::size_t count) {
    // Only what the inner stream took is hashed, so the digest always matches its content.
    const std::size_t n = m_inner->Write(buffer, count);
    Add(buffer, n);
    return n;
}

void TSHA256Stream::HashExisting() {
    // An empty inner stream keeps the current digest, even a finished one.
    if (m_inner->Size() == 0) {
        return;
    }
    Restart();
    std::vector<std::uint8_t> block(kHashBlockSize);
    // The loop stops on a Read of 0 as well, so a failing inner stream cannot loop forever.
    while (m_inner->Remaining() > 0 && Read(block.data(), block.size()) > 0) {
    }
}

const std::string& TSHA256Stream::DigestText() {
    if (m_digest.empty()) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // For SHA-256 the length comes back as 32, which gives the 64 hex digits.
        if (EVP_DigestFinal_ex(m_context->evp, digest, &length) != 1) {
            throw std::runtime_error("SHA-256 digest cannot be finished");
        }
        m_digest = HexText(digest, length);
    }
    return m_digest;
}

std::string Sha256Text(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 digest cannot be made");
    }
    return HexText(digest, length);
}

}  // namespace lm
