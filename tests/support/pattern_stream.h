// A test stream of generated content: files of any size without memory, an upload cut short,
// or held at a position until the test lets it go on.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/sha256_stream.h"
#include "foundation/streams.h"

namespace lm::test {

// Content generated from its position, so that files of any size need no memory. Read returns
// nothing from `cut` on (the client then closes the connection mid-stream); `hold`, when set,
// makes the read at that position wait until Release (reads before it end there).
class TPatternStream final : public TStream {
public:
    explicit TPatternStream(std::int64_t size, std::uint32_t seed = 0, std::int64_t cut = -1)
        : m_size(size), m_seed(seed), m_cut(cut < 0 ? size : cut) {}

    std::size_t Read(void* buffer, std::size_t count) override {
        WaitIfHeld();
        std::int64_t end = std::min<std::int64_t>(m_cut, m_position + std::int64_t(count));
        // A read ends at the hold position, so that the next one waits there.
        if (m_hold > m_position) end = std::min(end, m_hold);
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::size_t n = 0;
        for (; m_position < end; ++m_position, ++n) out[n] = ByteAt(m_position);
        return n;
    }
    std::size_t Write(const void*, std::size_t) override { return 0; }
    std::int64_t Size() const override { return m_size; }
    std::int64_t Position() const override { return m_position; }
    void Seek(std::int64_t position) override {
        m_position = std::clamp<std::int64_t>(position, 0, m_size);
    }

    void HoldAt(std::int64_t position) { m_hold = position; }
    // True once a read waits at the hold position.
    bool Waiting() {
        std::lock_guard guard(m_lock);
        return m_waiting;
    }
    void Release() {
        std::lock_guard guard(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

    std::uint8_t ByteAt(std::int64_t position) const {
        const std::uint64_t x = (std::uint64_t(position) >> 3) * 0x9E3779B97F4A7C15ull + m_seed;
        return static_cast<std::uint8_t>((x ^ (x >> 29)) >> (8 * (position & 7)));
    }

private:
    void WaitIfHeld() {
        if (m_hold < 0 || m_position < m_hold) return;
        std::unique_lock guard(m_lock);
        m_waiting = true;
        m_changed.wait_for(guard, std::chrono::seconds(30), [this] { return m_released; });
        m_hold = -1;
    }

    std::int64_t m_size;
    std::uint32_t m_seed;
    std::int64_t m_cut;
    std::int64_t m_position = 0;
    std::int64_t m_hold = -1;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_waiting = false;   // guarded by m_lock
    bool m_released = false;  // guarded by m_lock
};

// SHA-256 of a whole stream, read from its start; the stream is left at its start.
inline std::string DigestOf(TStream& content) {
    content.Seek(0);
    TSHA256Stream hashing(content);
    std::vector<std::uint8_t> buffer(1 << 16);
    while (hashing.Read(buffer.data(), buffer.size()) > 0) {
    }
    content.Seek(0);
    return hashing.DigestText();
}

}  // namespace lm::test
