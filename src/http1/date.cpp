/*
 * Renders a Unix time as the fixed-width HTTP date, each part stored at its own offset and no
 * terminating NUL added. DateCache::refresh runs the same formatter on the cache's own buffer,
 * then records which second that text stands for.
 */
#include "http1/date.h"

#include <algorithm>
#include <chrono>

namespace greeter::http1 {
namespace {

constexpr std::string_view kDayNames = "SunMonTueWedThuFriSat"; // in the order of weekday::c_encoding
constexpr std::string_view kMonthNames = "JanFebMarAprMayJunJulAugSepOctNovDec";

// value must be below 100: at 100 the first character would be ':', the one after '9'.
void putTwoDigits(char *out, unsigned value) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
}

} // namespace

// day-name ", " day " " month " " year " " hour ":" minute ":" second " GMT", all but the year two digits.
void formatHttpDate(std::int64_t unixSeconds, std::span<char, kHttpDateSize> out) {
    using namespace std::chrono;
    // Clamping keeps the year within 1970 to 9999, so it is never negative and fits two digit
    // pairs.
    const sys_seconds instant{seconds{std::clamp<std::int64_t>(unixSeconds, 0, kLastHttpDateSecond)}};
    const sys_days day = floor<days>(instant);
    const year_month_day date{day};
    const hh_mm_ss time{instant - day};
    const auto year = static_cast<unsigned>(static_cast<int>(date.year()));

    char *p = out.data();
    // Sunday encodes as 0; 1970-01-01, a Thursday, encodes as 4 and takes "Thu" at offset 12.
    const std::string_view dayName = kDayNames.substr(weekday{day}.c_encoding() * 3, 3);
    std::copy(dayName.begin(), dayName.end(), p);
    p[3] = ',';
    p[4] = ' ';
    putTwoDigits(p + 5, static_cast<unsigned>(date.day()));
    p[7] = ' ';
    // Months count from 1, so November reads at offset 30.
    const std::string_view monthName = kMonthNames.substr((static_cast<unsigned>(date.month()) - 1) * 3, 3);
    std::copy(monthName.begin(), monthName.end(), p + 8);
    p[11] = ' ';
    putTwoDigits(p + 12, year / 100);
    putTwoDigits(p + 14, year % 100);
    p[16] = ' ';
    putTwoDigits(p + 17, static_cast<unsigned>(time.hours().count()));
    p[19] = ':';
    putTwoDigits(p + 20, static_cast<unsigned>(time.minutes().count()));
    p[22] = ':';
    putTwoDigits(p + 23, static_cast<unsigned>(time.seconds().count()));
    p[25] = ' ';
    p[26] = 'G';
    p[27] = 'M';
    p[28] = 'T';
}

void DateCache::refresh(std::int64_t unixSeconds) {
    formatHttpDate(unixSeconds, text_);
    // The second as asked for, not as clamped, so a repeated out-of-range time still matches in
    // format.
    second_ = unixSeconds;
    valid_ = true;
}

} // namespace greeter::http1
