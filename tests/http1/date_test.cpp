/*
 * Checks the conversion of Unix seconds to the fixed-length HTTP date text, and the cache that
 * keeps the text of one second. formatHttpDate is compared first with known instants and then with
 * a calendar that the test walks by itself from 1970 to the end of 9999. The cache tests take
 * formatHttpDate's output or fixed texts as the truth, so a fault in the formatter is best looked
 * for in the first two tests.
 */
#include "http1/date.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace greeter::http1 {
namespace {

std::string formatted(std::int64_t unixSeconds) {
    std::array<char, kHttpDateSize> out;
    // Any position the formatter leaves unwritten shows up as a question mark in the comparison.
    // The string is then built from pointer and length, so no closing NUL is needed.
    out.fill('?');
    formatHttpDate(unixSeconds, out);
    return {out.data(), out.size()};
}

TEST(HttpDate, FormatsKnownInstants) {
    struct Case {
        const char *name;
        std::int64_t seconds;
        std::string_view text;
    };
    // Values outside the range are clamped to the nearest end, not rejected: -1 gives the epoch
    // and INT64_MAX the last second of 9999. 2147483648 is 2^31, one more than a signed 32-bit
    // count can hold.
    constexpr Case kCases[] = {
        {"epoch", 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {"last second of the first day", 86399, "Thu, 01 Jan 1970 23:59:59 GMT"},
        {"example instant", 784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"leap day of a year divisible by 400", 951825600, "Tue, 29 Feb 2000 12:00:00 GMT"},
        {"leap day", 1078012800, "Sun, 29 Feb 2004 00:00:00 GMT"},
        {"leap day, all fields padded", 1709168523, "Thu, 29 Feb 2024 01:02:03 GMT"},
        {"past 32-bit seconds", 2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
        {"century year without leap day", 4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {"last representable second", kLastHttpDateSecond, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {"before the epoch clamps", -1, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {"past year 9999 clamps", kLastHttpDateSecond + 1, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {"far past year 9999 clamps", INT64_MAX, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatted(c.seconds), c.text);
    }
}

// Against a calendar walked one day at a time from Thursday, 1 January 1970, with the Gregorian
// leap rule: every day of the first 200 years (two century years, one of them a leap year), then
// every 37th day up to 9999, at a time of day that varies.
TEST(HttpDate, EveryDayMatchesTheCivilCalendar) {
    // Starts with Thursday because day 0 was one, so day % 7 is the index.
    static constexpr const char *kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto daysIn = [](int year, int month) {
        static constexpr int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        return kLengths[month - 1] + (month == 2 && leap ? 1 : 0);
    };
    const std::int64_t lastDay = kLastHttpDateSecond / 86400;
    int year = 1970, month = 1, dayOfMonth = 1;
    int mismatches = 0;
    // Stops after five mismatches to keep the output short; the year check after the loop then
    // normally fails as well.
    for (std::int64_t day = 0; day <= lastDay && mismatches < 5; ++day) {
        if (day < 73050 || day % 37 == 0) {
            // 7919 shares no factor with 86400, so the time of day runs through every second
            // before it repeats. Day 1 gives 7919, which is 02:11:59.
            const std::int64_t secondOfDay = (day * 7919) % 86400;
            char expected[64];
            std::snprintf(expected, sizeof expected, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[day % 7], dayOfMonth,
                          kMonths[month - 1], year, static_cast<int>(secondOfDay / 3600),
                          static_cast<int>(secondOfDay / 60 % 60), static_cast<int>(secondOfDay % 60));
            const std::string actual = formatted(day * 86400 + secondOfDay);
            if (actual != expected) {
                ADD_FAILURE() << "day " << day << ": " << actual << " != " << expected;
                ++mismatches;
            }
        }
        // Runs for skipped days too, since the calendar has to move on by one day in every round
        // to stay in step with day.
        if (++dayOfMonth > daysIn(year, month)) {
            dayOfMonth = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }
    // The last round still steps from 31 December 9999 to the next day, so any other year means
    // the walk and kLastHttpDateSecond disagree.
    EXPECT_EQ(year, 10000) << "the walk ends on the first day after 9999";
}

TEST(HttpDate, CacheFollowsTheGivenSecond) {
    DateCache cache;
    // The epoch first (a fresh cache holds no second yet), repeats, steps forward, a clock stepped
    // back and a jump of a day: each answer must be the date of the second asked for.
    constexpr std::int64_t kSequence[] = {0,         784111777, 784111777,         784111778,
                                          784111778, 784111773, 784111773 + 86400, kLastHttpDateSecond};
    for (const std::int64_t seconds : kSequence) {
        SCOPED_TRACE(seconds);
        const std::string_view text = cache.format(seconds);
        EXPECT_EQ(text, formatted(seconds));
    }
}

TEST(HttpDate, CacheViewStaysValidWithinTheSecond) {
    DateCache cache;
    const std::string_view first = cache.format(784111777);
    const std::string_view again = cache.format(784111777);
    // Equal pointers show that the second call reuses the same storage, so a view from the first
    // call still holds.
    EXPECT_EQ(first.data(), again.data());
    EXPECT_EQ(first, "Sun, 06 Nov 1994 08:49:37 GMT");
    // The first view is not read after this call, because a new second may overwrite the text it
    // points to.
    const std::string_view next = cache.format(784111778);
    EXPECT_EQ(next, "Sun, 06 Nov 1994 08:49:38 GMT");
}

} // namespace
} // namespace greeter::http1
