// The upload's writer thread: blocks arrive whole and in order, and a target that stops taking
// bytes stops the writer from taking more.
#include "foundation/background_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace lm {
namespace {

// Takes at most `limit` bytes in all, then writes short.
class TLimitedStream final : public TStream {
public:
    explicit TLimitedStream(std::size_t limit) : m_limit(limit) {}
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void* buffer, std::size_t count) override {
        const std::size_t n = std::min(count, m_limit - m_data.size());
        m_data.append(static_cast<const char*>(buffer), n);
        return n;
    }
    std::int64_t Size() const override { return static_cast<std::int64_t>(m_data.size()); }
    std::int64_t Position() const override { return Size(); }
    void Seek(std::int64_t) override {}
    const std::string& Data() const { return m_data; }

private:
    std::size_t m_limit;
    std::string m_data;
};

TEST(BackgroundWriter, WritesBlocksInOrderAndStopsAfterAShortWrite) {
    // Two buffers used in turn, as the upload does: a buffer is refilled only after the next
    // Submit has returned.
    struct TCase {
        std::size_t limit;
        bool ok;
        const char* expected;
    };
    for (const TCase& c : {TCase{100, true, "aaabbbcccddd"}, TCase{7, false, "aaabbbc"}}) {
        TLimitedStream target(c.limit);
        std::string buffers[2];
        bool ok = true;
        {
            TBackgroundWriter writer(target);
            int current = 0;
            for (const char letter : std::string("abcd")) {
                buffers[current] = std::string(3, letter);
                ok = writer.Submit(buffers[current].data(), buffers[current].size());
                if (!ok) break;
                current ^= 1;
            }
            ok = writer.Finish() && ok;
        }
        EXPECT_EQ(ok, c.ok) << "limit " << c.limit;
        EXPECT_EQ(target.Data(), c.expected) << "limit " << c.limit;
    }
}

}  // namespace
}  // namespace lm
