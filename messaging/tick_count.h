// The millisecond tick of the transport: a monotonic clock, never the wall clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace lm {

inline std::int64_t TickCount() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Milliseconds between two ticks, compared by absolute difference.
inline std::int64_t TickDiff(std::int64_t a, std::int64_t b) {
    return a > b ? a - b : b - a;
}

}  // namespace lm
