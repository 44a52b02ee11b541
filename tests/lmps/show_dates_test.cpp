// The dates lmps writes and sends: a packet date as ISO 8601 UTC or null in JSON, and an air
// date from the command line as a packet date.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/record_output.h"
#include "client/show_editing.h"

namespace lm {
namespace {

TEST(ShowDates, PacketDatesBecomeIsoUtcOrNullInJson) {
    const struct {
        std::string packet;
        std::string json;
    } cases[] = {
        {"01-03-2027 18:30:05", "\"2027-03-01T18:30:05Z\""},
        {"", "null"},
        {"30-12-1899 00:00:00", "null"},  // the zero date stands for none
        {"not a date", "\"not a date\""},
    };
    for (const auto& c : cases) EXPECT_EQ(JsonDate(c.packet), c.json) << c.packet;
}

TEST(ShowDates, AirDatesFromTheCommandLine) {
    const struct {
        std::string given;
        std::optional<std::string> packet;
    } cases[] = {
        {"2027-03-01", "01-03-2027 00:00:00"},
        {"2027-03-01 18:30", "01-03-2027 18:30:00"},
        {"2027-03-01 18:30:05", "01-03-2027 18:30:05"},
        {"2027-03-01T18:30:05Z", "01-03-2027 18:30:05"},
        {"", "30-12-1899 00:00:00"},  // clears the air date
        {"01-03-2027", std::nullopt},
        {"2027-02-30", std::nullopt},
        {"2027-03-01 25:00", std::nullopt},
        {"2027-03-01 18", std::nullopt},
        {"2027-03-01x", std::nullopt},
        {"2027-03-01 18:30Z tail", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(PacketAirDate(c.given), c.packet) << c.given;
}

}  // namespace
}  // namespace lm
