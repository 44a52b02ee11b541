/*
 * Checks a stream wrapper that hashes with SHA-256 every byte moving to or from an inner stream,
 * by comparing its uppercase hex text with OpenSSL's one-shot SHA256 over the same bytes.
 * TProbeStream wraps a memory stream to count reads and to cap the total bytes written. This lets
 * the tests see how many reads HashExisting makes, and check that short writes and reads hash only
 * the bytes actually moved. The wrapper is built either on a stream it borrows or on one it takes
 * over through unique_ptr.
 */
#include "foundation/sha256_stream.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>

namespace lm {
namespace {

std::string OneShotSha256(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string text;
    // Writes the high nibble first in uppercase, giving 64 characters for the 32-byte digest.
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const unsigned char byte : digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
    }
    return text;
}

std::string Pattern(std::size_t size) {
    std::string data(size, '\0');
    // A linear congruential step over wrapping 32-bit arithmetic that keeps the top byte of each
    // state; a given size always yields the same bytes.
    std::uint32_t x = 12345;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

// A memory stream that counts reads and accepts at most `writeLimit` bytes in all.
class TProbeStream final : public TStream {
public:
    explicit TProbeStream(std::string_view bytes, std::size_t writeLimit = SIZE_MAX)
        : m_inner(bytes), m_writeLimit(writeLimit) {}
    std::size_t Read(void* buffer, std::size_t count) override {
        ++reads;
        return m_inner.Read(buffer, count);
    }
    std::size_t Write(const void* buffer, std::size_t count) override {
        // The limit shrinks by each accepted count. With a limit of 10, a 16-byte write takes 10
        // and leaves 0, so later writes accept nothing.
        const std::size_t n = m_inner.Write(buffer, std::min(count, m_writeLimit));
        m_writeLimit -= n;
        return n;
    }
    std::int64_t Size() const override { return m_inner.Size(); }
    std::int64_t Position() const override { return m_inner.Position(); }
    void Seek(std::int64_t position) override { m_inner.Seek(position); }
    std::string_view View() const { return m_inner.View(); }

    int reads = 0;

private:
    TMemoryStream m_inner;
    std::size_t m_writeLimit;
};

TEST(SHA256StreamTest, EmptyInputGivesTheDigestOfNothing) {
    TMemoryStream inner;
    TSHA256Stream stream(inner);
    EXPECT_EQ(stream.DigestText(),
              "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}

TEST(SHA256StreamTest, BytesInMemoryGiveTheSameDigestText) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100000}}) {
        const std::string data = Pattern(size);
        EXPECT_EQ(Sha256Text(data), OneShotSha256(data)) << size;
    }
}

TEST(SHA256StreamTest, OddSizedWritesMatchTheOneShotDigestAndReachTheInnerStream) {
    const std::string data = Pattern(200000);
    auto owned = std::make_unique<TMemoryStream>();
    TMemoryStream* inner = owned.get();
    TSHA256Stream stream(std::move(owned));
    // The sizes repeat in turn, so the writes start and end at uneven offsets across the 200000
    // bytes.
    const std::size_t chunks[] = {1, 7, 4093, 65537, 3};
    for (std::size_t offset = 0, i = 0; offset < data.size(); ++i) {
        const std::size_t n = std::min(chunks[i % std::size(chunks)], data.size() - offset);
        ASSERT_EQ(stream.Write(data.data() + offset, n), n);
        offset += n;
    }
    EXPECT_EQ(inner->View(), data);
    EXPECT_EQ(stream.Size(), 200000);

    const std::string digest = stream.DigestText();
    EXPECT_EQ(digest, OneShotSha256(data));
    // The text is cached: bytes after it do not change it.
    stream.Write("more", 4);
    EXPECT_EQ(stream.DigestText(), digest);
}

TEST(SHA256StreamTest, HashExistingCoversTheContentAlreadyThereAndAppendsAtTheEnd) {
    const struct {
        std::size_t existing;
        int blockReads;  // reads of the inner stream
    } cases[] = {{0, 0}, {100000, 4}, {32768, 1}};
    const std::string tail = "appended after resuming";
    for (const auto& c : cases) {
        const std::string existing = Pattern(c.existing);
        TProbeStream inner(existing);
        TSHA256Stream stream(inner);
        stream.HashExisting();
        EXPECT_EQ(inner.reads, c.blockReads) << c.existing;
        // HashExisting leaves the position at the end, so the tail is appended after the existing
        // bytes.
        EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(c.existing)) << c.existing;
        ASSERT_EQ(stream.Write(tail.data(), tail.size()), tail.size());
        EXPECT_EQ(stream.DigestText(), OneShotSha256(existing + tail)) << c.existing;
        EXPECT_EQ(inner.View(), existing + tail) << c.existing;
    }
}

TEST(SHA256StreamTest, ReadsAndShortWritesHashOnlyTheBytesMoved) {
    TProbeStream inner("", 10);
    TSHA256Stream writer(inner);
    // The probe accepts only 10 of the 16 bytes, and the digest covers just those 10.
    EXPECT_EQ(writer.Write("0123456789abcdef", 16), 10u);
    EXPECT_EQ(writer.DigestText(), OneShotSha256("0123456789"));

    TProbeStream source("hello world");
    TSHA256Stream reader(source);
    // Bytes skipped by Seek are not hashed; the read returns the 5 bytes that remain.
    reader.Seek(6);
    char buffer[64];
    EXPECT_EQ(reader.Read(buffer, sizeof buffer), 5u);
    EXPECT_EQ(reader.DigestText(), OneShotSha256("world"));
}

}  // namespace
}  // namespace lm
