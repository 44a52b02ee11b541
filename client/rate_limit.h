// A cap on the bytes per second of a transfer, shared by all its connections (--limit-rate):
// each block waits until the rate since the start allows it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "foundation/streams.h"

namespace lm {

class TRateLimit final {
public:
    // bytesPerSecond 0: no limit.
    explicit TRateLimit(std::int64_t bytesPerSecond) : m_rate(bytesPerSecond) {}

    // Accounts for bytes about to move and sleeps until the cap allows them.
    void Take(std::int64_t bytes);
    bool Active() const { return m_rate > 0; }

private:
    const std::int64_t m_rate;
    std::mutex m_lock;
    std::chrono::steady_clock::time_point m_start{};  // guarded by m_lock
    std::int64_t m_taken = 0;                         // guarded by m_lock
};

// "500000", "64K", "20M", "1G" (K, M, G: 1024, 1024^2, 1024^3); nothing when not a positive
// number of that form.
std::optional<std::int64_t> ParseRate(std::string_view text);

// Reads through to another stream, taking every block from the limit first.
class TRateLimitedStream final : public TStream {
public:
    TRateLimitedStream(TStream& inner, TRateLimit& limit) : m_inner(inner), m_limit(limit) {}
    std::size_t Read(void* buffer, std::size_t count) override {
        m_limit.Take(static_cast<std::int64_t>(count));
        return m_inner.Read(buffer, count);
    }
    std::size_t Write(const void* buffer, std::size_t count) override {
        return m_inner.Write(buffer, count);
    }
    std::int64_t Size() const override { return m_inner.Size(); }
    std::int64_t Position() const override { return m_inner.Position(); }
    void Seek(std::int64_t position) override { m_inner.Seek(position); }

private:
    TStream& m_inner;
    TRateLimit& m_limit;
};

}  // namespace lm
