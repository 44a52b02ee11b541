/*
 * Checks the client's transfer rate limit. ParseRate turns text such as 64K or 20m into bytes per
 * second with 1024-based suffixes in either case, and refuses zero, negative, fractional,
 * bare-suffix, unknown-suffix, empty and overflowing text. TRateLimit::Take blocks so that a run
 * of blocks never passes faster than the rate, while a zero rate is inactive and does not wait.
 */
#include "client/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace lm {
namespace {

TEST(RateLimit, RatesParseWithBinaryUnits) {
    // 10000000000G is 10^10 * 2^30, past the int64 limit near 9.2 * 10^18, so it is refused;
    // 1048576G is 2^20 * 2^30 = 2^50 and fits.
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"500000", 500000},
        {"64K", 64 * 1024},
        {"20m", 20 * 1024 * 1024},
        {"1G", 1024LL * 1024 * 1024},
        {"0", std::nullopt},
        {"-5M", std::nullopt},
        {"M", std::nullopt},
        {"5X", std::nullopt},
        {"1.5M", std::nullopt},
        {"10000000000G", std::nullopt},
        {"1048576G", std::int64_t(1) << 50},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ParseRate(text), expected) << text;
}

// The cap holds from the first block on: 1 MiB at 4 MiB/s cannot take less than a quarter second.
TEST(RateLimit, BlocksWaitForTheirShareOfTheRate) {
    TRateLimit limit(4 * 1024 * 1024);
    const auto start = std::chrono::steady_clock::now();
    // 16 blocks of 64 KiB make 1 MiB, or 250 ms at 4 MiB/s; the 230 ms bound leaves room for clock
    // granularity.
    for (int i = 0; i < 16; ++i) limit.Take(64 * 1024);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(230));

    TRateLimit none(0);
    EXPECT_FALSE(none.Active());
    const auto free = std::chrono::steady_clock::now();
    // A whole GiB through the inactive limit must return at once, well under 100 ms.
    none.Take(1 << 30);
    EXPECT_LT(std::chrono::steady_clock::now() - free, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace lm
