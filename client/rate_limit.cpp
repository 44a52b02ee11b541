#include "client/rate_limit.h"

#include <charconv>
#include <thread>

namespace lm {

void TRateLimit::Take(std::int64_t bytes) {
    if (m_rate <= 0 || bytes <= 0) return;
    std::chrono::steady_clock::time_point due;
    {
        std::lock_guard guard(m_lock);
        const auto now = std::chrono::steady_clock::now();
        if (m_taken == 0) m_start = now;
        m_taken += bytes;
        // The moment at which all bytes taken so far are within the rate.
        due = m_start + std::chrono::microseconds(m_taken * 1000000 / m_rate);
    }
    std::this_thread::sleep_until(due);
}

std::optional<std::int64_t> ParseRate(std::string_view text) {
    std::int64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'K':
            case 'k':
                unit = 1024;
                break;
            case 'M':
            case 'm':
                unit = 1024 * 1024;
                break;
            case 'G':
            case 'g':
                unit = 1024 * 1024 * 1024;
                break;
            default:
                break;
        }
        if (unit != 1) text.remove_suffix(1);
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // At most 1 PiB per second: far above any link, and no overflow in Take.
    constexpr std::int64_t kMaxRate = std::int64_t(1) << 50;
    if (ec != std::errc() || end != text.data() + text.size() || value <= 0 ||
        value > kMaxRate / unit) {
        return std::nullopt;
    }
    return value * unit;
}

}  // namespace lm
