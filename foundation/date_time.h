// A wall-clock date and time without a time zone, as the system stores and exchanges it:
// in packets and files as "dd-mm-yyyy hh:nn:ss", in the catalogue as a timestamp without
// time zone, in log lines as "dd-mm-yy hh:nn:ss.zzz". Local time of the machine is used
// wherever "now" is needed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lm {

struct TDateTime {
    int year = 1899;
    int month = 12;
    int day = 30;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;

    // The current local wall-clock time, to the millisecond.
    static TDateTime Now();
    // Converts from and to a count of milliseconds since 1970-01-01 00:00 of the same
    // wall clock (no time zone applied). Used for arithmetic and comparison.
    static TDateTime FromUnixMillis(std::int64_t millis);
    std::int64_t ToUnixMillis() const;

    // True for the zero value 30-12-1899 00:00:00 that stands for "no date".
    bool IsZero() const;

    auto operator<=>(const TDateTime&) const = default;
    bool operator==(const TDateTime&) const = default;
};

// "dd-mm-yyyy hh:nn:ss", the form of every value text.
std::string FormatDateTime(const TDateTime& t);
// "dd-mm-yyyy".
std::string FormatDate(const TDateTime& t);
// "dd-mm-yy hh:nn:ss.zzz", the log line stamp.
std::string FormatLogStamp(const TDateTime& t);
// "yyyy-mm-dd hh:nn:ss.zzz", the form PostgreSQL accepts for a timestamp.
std::string FormatIsoDateTime(const TDateTime& t);

// Parses "dd-mm-yyyy hh:nn:ss" (seconds optional), a date alone ("dd-mm-yyyy") or a time
// alone ("hh:nn[:ss]"; the date is then 30-12-1899). Surrounding blanks are ignored.
// Returns nothing when the text is not such a value or names an impossible date or time.
std::optional<TDateTime> ParseDateTime(std::string_view text);
// Parses PostgreSQL's "yyyy-mm-dd hh:nn:ss[.ffffff]" (or a date alone).
std::optional<TDateTime> ParseIsoDateTime(std::string_view text);

// ISO 8601 week number of the date (weeks start on Monday; week 1 holds the first Thursday).
int IsoWeekNumber(const TDateTime& t);

}  // namespace lm
