#include "http1/date.h"

#include <algorithm>

namespace greeter::http1 {
namespace {

constexpr std::string_view kDayNames = "ThuFriSatSunMonTueWed"; // 1970-01-01 was a Thursday
constexpr std::string_view kMonthNames = "JanFebMarAprMayJunJulAugSepOctNovDec";

struct CivilDate {
    std::int64_t year;
    unsigned month; // 1..12
    unsigned day;   // 1..31
};

// Gregorian date of a day count from 1970-01-01 (not negative), computed in 400-year eras that
// start on 1 March, so that the leap day falls at the end of each shifted year.
CivilDate civilFromDays(std::int64_t days) {
    days += 719468; // days from 0000-03-01 to 1970-01-01
    const std::int64_t era = days / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);                                     // [0, 146096]
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365; // [0, 399]
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);            // [0, 365]
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153; // [0, 11], 0 = March
    const unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

void putTwoDigits(char *out, unsigned value) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
}

} // namespace

void formatHttpDate(std::int64_t unixSeconds, std::span<char, kHttpDateSize> out) {
    const std::int64_t t = std::clamp<std::int64_t>(unixSeconds, 0, kLastHttpDateSecond);
    const std::int64_t days = t / 86400;
    const auto secondOfDay = static_cast<unsigned>(t % 86400);
    const CivilDate date = civilFromDays(days);
    const auto year = static_cast<unsigned>(date.year);

    char *p = out.data();
    const std::string_view dayName = kDayNames.substr(static_cast<std::size_t>(days % 7) * 3, 3);
    std::copy(dayName.begin(), dayName.end(), p);
    p[3] = ',';
    p[4] = ' ';
    putTwoDigits(p + 5, date.day);
    p[7] = ' ';
    const std::string_view monthName = kMonthNames.substr((date.month - 1) * 3, 3);
    std::copy(monthName.begin(), monthName.end(), p + 8);
    p[11] = ' ';
    putTwoDigits(p + 12, year / 100);
    putTwoDigits(p + 14, year % 100);
    p[16] = ' ';
    putTwoDigits(p + 17, secondOfDay / 3600);
    p[19] = ':';
    putTwoDigits(p + 20, secondOfDay / 60 % 60);
    p[22] = ':';
    putTwoDigits(p + 23, secondOfDay % 60);
    p[25] = ' ';
    p[26] = 'G';
    p[27] = 'M';
    p[28] = 'T';
}

std::string_view DateCache::format(std::int64_t unixSeconds) {
    if (!valid_ || unixSeconds != second_) {
        formatHttpDate(unixSeconds, text_);
        second_ = unixSeconds;
        valid_ = true;
    }
    return {text_.data(), text_.size()};
}

} // namespace greeter::http1
