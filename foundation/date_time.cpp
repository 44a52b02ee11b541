/*
 * Converts TDateTime between the local clock, Unix milliseconds, fixed text layouts and ISO week
 * numbers. The parsers trim the text and walk it with a shared position through ReadNumber and
 * Expect. Expect advances only on a match. Fields are checked against std::chrono calendar rules
 * before being stored. Millisecond conversions treat the fields as UTC with no zone, while Now
 * fills them from the local wall clock through localtime_r.
 */
#include "foundation/date_time.h"

#include <cstdio>
#include <ctime>

namespace lm {
namespace {

using namespace std::chrono;

// Range checks come first so the calendar types get sane values; ok() then refuses days past the
// month's end, such as 29-02-2023.
bool ValidDate(int y, int m, int d) {
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
    return year_month_day{year{y}, month{unsigned(m)}, day{unsigned(d)}}.ok();
}

// Seconds stop at 59, so a leap second 60 is refused.
bool ValidTime(int h, int n, int s) { return h >= 0 && h < 24 && n >= 0 && n < 60 && s >= 0 && s < 60; }

// Reads an unsigned decimal of 1..maxDigits digits at text[pos]; advances pos.
bool ReadNumber(std::string_view text, size_t& pos, int maxDigits, int& out) {
    // Stops after maxDigits even when more digits follow: "123" with maxDigits 2 reads 12 and
    // leaves pos at '3', so the next Expect fails.
    int digits = 0;
    int value = 0;
    while (pos < text.size() && digits < maxDigits && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + (text[pos] - '0');
        ++pos;
        ++digits;
    }
    out = value;
    return digits > 0;
}

bool Expect(std::string_view text, size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Hours and minutes are required and seconds are optional, defaulting to 0: "9:05" gives 09:05:00,
// while "9:05:" fails.
bool ParseTimePart(std::string_view text, size_t& pos, TDateTime& t) {
    int h = 0, n = 0, s = 0;
    if (!ReadNumber(text, pos, 2, h) || !Expect(text, pos, ':') || !ReadNumber(text, pos, 2, n)) return false;
    if (Expect(text, pos, ':') && !ReadNumber(text, pos, 2, s)) return false;
    if (!ValidTime(h, n, s)) return false;
    t.hour = h;
    t.minute = n;
    t.second = s;
    return true;
}

}  // namespace

TDateTime TDateTime::Now() {
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&secs, &local);
    TDateTime t;
    t.year = local.tm_year + 1900;
    t.month = local.tm_mon + 1;
    t.day = local.tm_mday;
    t.hour = local.tm_hour;
    t.minute = local.tm_min;
    t.second = local.tm_sec;
    t.millisecond = int(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    return t;
}

TDateTime TDateTime::FromUnixMillis(std::int64_t millis) {
    // Flooring to days keeps times before 1970 on the previous day with a positive time of day: -1
    // gives 1969-12-31 23:59:59.999.
    const sys_time<milliseconds> tp{milliseconds{millis}};
    const auto dayPoint = floor<days>(tp);
    const year_month_day ymd{dayPoint};
    const hh_mm_ss<milliseconds> hms{tp - dayPoint};
    TDateTime t;
    t.year = int(ymd.year());
    t.month = int(unsigned(ymd.month()));
    t.day = int(unsigned(ymd.day()));
    t.hour = int(hms.hours().count());
    t.minute = int(hms.minutes().count());
    t.second = int(hms.seconds().count());
    t.millisecond = int(hms.subseconds().count());
    return t;
}

std::int64_t TDateTime::ToUnixMillis() const {
    // The fields are taken as UTC: 1970-01-02 00:00:01.000 gives 86400000 + 1000 = 86401000.
    const sys_days d{year_month_day{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                                    std::chrono::day{unsigned(day)}}};
    return duration_cast<milliseconds>(d.time_since_epoch()).count() +
           ((std::int64_t(hour) * 60 + minute) * 60 + second) * 1000 + millisecond;
}

bool TDateTime::IsZero() const { return *this == TDateTime{}; }

std::string FormatDateTime(const TDateTime& t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02d-%02d-%04d %02d:%02d:%02d", t.day, t.month, t.year, t.hour,
                  t.minute, t.second);
    return buf;
}

std::string FormatDate(const TDateTime& t) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02d-%02d-%04d", t.day, t.month, t.year);
    return buf;
}

std::string FormatLogStamp(const TDateTime& t) {
    char buf[40];
    // The year is cut to two digits, so 2024 prints as 24.
    std::snprintf(buf, sizeof buf, "%02d-%02d-%02d %02d:%02d:%02d.%03d", t.day, t.month, t.year % 100,
                  t.hour, t.minute, t.second, t.millisecond);
    return buf;
}

std::string FormatIsoDateTime(const TDateTime& t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.millisecond);
    return buf;
}

std::optional<TDateTime> ParseDateTime(std::string_view text) {
    text = Trim(text);
    TDateTime t;
    size_t pos = 0;
    // A '-' anywhere selects day-month-year; without one the text must be a time alone, leaving
    // the date fields at their defaults. The year takes up to four digits, so "05-03-24" gives
    // year 24.
    if (text.find('-') != std::string_view::npos) {
        int d = 0, m = 0, y = 0;
        if (!ReadNumber(text, pos, 2, d) || !Expect(text, pos, '-') || !ReadNumber(text, pos, 2, m) ||
            !Expect(text, pos, '-') || !ReadNumber(text, pos, 4, y) || !ValidDate(y, m, d))
            return std::nullopt;
        t.year = y;
        t.month = m;
        t.day = d;
        if (pos == text.size()) return t;
        // Exactly one blank must follow the date; further blanks are then skipped before the time.
        if (!Expect(text, pos, ' ')) return std::nullopt;
        while (pos < text.size() && text[pos] == ' ') ++pos;
    }
    // Any text left after the time refuses the whole value.
    if (!ParseTimePart(text, pos, t) || pos != text.size()) return std::nullopt;
    return t;
}

std::optional<TDateTime> ParseIsoDateTime(std::string_view text) {
    text = Trim(text);
    TDateTime t;
    size_t pos = 0;
    int y = 0, m = 0, d = 0;
    if (!ReadNumber(text, pos, 4, y) || !Expect(text, pos, '-') || !ReadNumber(text, pos, 2, m) ||
        !Expect(text, pos, '-') || !ReadNumber(text, pos, 2, d) || !ValidDate(y, m, d))
        return std::nullopt;
    t.year = y;
    t.month = m;
    t.day = d;
    if (pos == text.size()) return t;
    // Either a blank or 'T' may separate the date from the time.
    if (!Expect(text, pos, ' ') && !Expect(text, pos, 'T')) return std::nullopt;
    if (!ParseTimePart(text, pos, t)) return std::nullopt;
    // Only the first three fraction digits count, and shorter fractions are scaled: ".5" gives 500
    // and ".1239" gives 123. A bare '.' gives 0.
    if (Expect(text, pos, '.')) {
        int frac = 0, digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (digits < 3) frac = frac * 10 + (text[pos] - '0');
            ++digits;
            ++pos;
        }
        for (int i = digits; i < 3; ++i) frac *= 10;
        t.millisecond = frac;
    }
    // A zone suffix ("+01") is ignored: the catalogue stores wall-clock times.
    return t;
}

// An ISO week belongs to the year of its Thursday. The date moves to the Thursday of its
// Monday-based week, and weeks are counted from 1 January of that year. Sunday 2023-01-01 moves to
// 2022-12-29, 362 days after 1 January 2022, giving 362 / 7 + 1 = week 52.
int IsoWeekNumber(const TDateTime& t) {
    const sys_days date{year_month_day{std::chrono::year{t.year}, std::chrono::month{unsigned(t.month)},
                                       std::chrono::day{unsigned(t.day)}}};
    const weekday wd{date};
    const int isoDay = int(wd.iso_encoding());  // Monday 1 .. Sunday 7
    const sys_days thursday = date + days{4 - isoDay};
    const year_month_day thursdayYmd{thursday};
    const sys_days jan1{thursdayYmd.year() / January / 1};
    return int((thursday - jan1).count() / 7) + 1;
}

}  // namespace lm
