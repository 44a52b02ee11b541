/*
 * Checks TDateTime text handling: the day-month-year form with optional time and surrounding
 * spaces, and a bare time. It also checks log-stamp and ISO output with milliseconds, a Unix
 * millisecond round trip, and ISO week numbers at year edges.
 */
#include "foundation/date_time.h"

#include <gtest/gtest.h>

namespace lm {
namespace {

TEST(DateTime, ParsesTheValueForms) {
    struct Case {
        const char* text;
        bool ok;
        TDateTime expected;
    };
    const Case cases[] = {
        {"07-03-2011 14:05:09", true, {2011, 3, 7, 14, 5, 9, 0}},
        {"  07-03-2011 14:05:09 ", true, {2011, 3, 7, 14, 5, 9, 0}},
        {"07-03-2011", true, {2011, 3, 7, 0, 0, 0, 0}},
        {"14:05", true, {1899, 12, 30, 14, 5, 0, 0}},
        {"31-02-2011 00:00:00", false, {}},
        {"07-03-2011 24:00:00", false, {}},
        {"2011-03-07", false, {}},
        {"", false, {}},
        {"x", false, {}},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseDateTime(c.text);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*parsed, c.expected) << c.text;
        }
    }
}

TEST(DateTime, FormatsAndRoundTrips) {
    const TDateTime t{2011, 3, 7, 23, 59, 59, 999};
    EXPECT_EQ(FormatDateTime(t), "07-03-2011 23:59:59");
    EXPECT_EQ(FormatLogStamp(t), "07-03-11 23:59:59.999");
    EXPECT_EQ(FormatIsoDateTime(t), "2011-03-07 23:59:59.999");
    EXPECT_EQ(TDateTime::FromUnixMillis(t.ToUnixMillis()), t);
    // The extra fraction digits after the milliseconds leave the value at 999 ms, so it equals t.
    EXPECT_EQ(ParseIsoDateTime("2011-03-07 23:59:59.999123"), t);
    EXPECT_TRUE(TDateTime{}.IsZero());
}

TEST(DateTime, IsoWeekNumbers) {
    EXPECT_EQ(IsoWeekNumber({2011, 3, 7}), 10);
    EXPECT_EQ(IsoWeekNumber({2011, 3, 6}), 9);
    EXPECT_EQ(IsoWeekNumber({2021, 1, 3}), 53);  // belongs to the last week of 2020
    // 30 December 2024 is a Monday in the week that holds 4 January 2025, so it is week 1.
    EXPECT_EQ(IsoWeekNumber({2024, 12, 30}), 1);
}

}  // namespace
}  // namespace lm
