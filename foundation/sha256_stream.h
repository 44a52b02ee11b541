// A stream that passes reads and writes through to another stream and keeps the SHA-256 digest
// (FIPS 180-4, OpenSSL EVP) of the bytes that went through it. Uploads write through it into a
// temporary file, so the digest of the content is ready when the last byte is written.
//
// Thread safety: none; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/streams.h"

namespace lm {

class TSHA256Stream final : public TStream {
public:
    // Wraps `inner` and owns it (it is freed with this stream). `inner` must not be null.
    explicit TSHA256Stream(std::unique_ptr<TStream> inner);
    // Wraps `inner` without owning it; `inner` must outlive this stream.
    explicit TSHA256Stream(TStream& inner);
    ~TSHA256Stream() override;
    TSHA256Stream(const TSHA256Stream&) = delete;
    TSHA256Stream& operator=(const TSHA256Stream&) = delete;

    // Reads from the inner stream; exactly the bytes read are added to the digest.
    std::size_t Read(void* buffer, std::size_t count) override;
    // Writes to the inner stream; the bytes it accepted (the result) are added to the digest.
    std::size_t Write(const void* buffer, std::size_t count) override;
    // Size and position are those of the inner stream; seeking leaves the digest alone.
    std::int64_t Size() const override { return m_inner->Size(); }
    std::int64_t Position() const override { return m_inner->Position(); }
    void Seek(std::int64_t position) override { m_inner->Seek(position); }

    // When the inner stream is not empty: restarts the digest and reads the inner stream from its
    // position to its end in blocks of 32 768 bytes, so that the digest covers the content already
    // there and the position is left at the end, ready for appending.
    void HashExisting();

    // The digest as 64 upper-case hexadecimal digits. The first call finishes the digest and
    // caches the text; later calls return the cached text and bytes moved afterwards are not
    // added to it (until HashExisting starts a new digest).
    const std::string& DigestText();

    static constexpr std::size_t kHashBlockSize = 32768;

private:
    // The digest state lives in the source file, so that users of this header need no
    // OpenSSL headers.
    struct TContext;

    void Restart();
    void Add(const void* bytes, std::size_t count);

    std::unique_ptr<TStream> m_ownedInner;  // set when this stream owns the inner one
    TStream* m_inner;
    std::string m_digest;  // empty until DigestText finished the digest
    std::unique_ptr<TContext> m_context;
};

// The SHA-256 of bytes in memory, written as DigestText writes it.
std::string Sha256Text(std::string_view bytes);

}  // namespace lm
