/*
 * Checks the log line that formatLine builds from a time and a message: a date and time of fixed
 * width, the message, and exactly one newline added when the message does not end in one.
 */
#include "log/logger.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

namespace greeter::log {
namespace {

// The logger reads the zone once; every test here runs in UTC.
class LoggerTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test, so the zone is set before any formatLine call here.
    static void SetUpTestSuite() { ::setenv("TZ", "UTC", 1); }
};

TEST_F(LoggerTest, LineIsDateTimeMessageNewline) {
    std::time_t when = 1700000000; // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(formatLine(when, "listen tcp :8080: bind: address already in use"),
              "2023/11/14 22:13:20 listen tcp :8080: bind: address already in use\n");
}

TEST_F(LoggerTest, NewlineOnlyWhenMissing) {
    struct Case {
        const char *name;
        std::string message;
        std::string suffix;
    } cases[] = {
        {"plain message gets one", "hello", "hello\n"},
        {"message ending in newline gets none", "hello\n", "hello\n"},
        {"empty message gets one", "", "\n"},
        {"inner newline kept, one added", "a\nb", "a\nb\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Time 0 gives a known prefix, which leaves the message's ending as the only difference
        // between cases.
        std::string line = formatLine(0, c.message);
        EXPECT_EQ(line, "1970/01/01 00:00:00 " + c.suffix);
    }
}

TEST_F(LoggerTest, FieldsAreZeroPaddedAndYearHasFourDigits) {
    // A negative time, and a year that needs three leading zeros.
    EXPECT_EQ(formatLine(-62135596800, "x"), "0001/01/01 00:00:00 x\n"); // the first second of year 1
    EXPECT_EQ(formatLine(1704153845, "x"), "2024/01/02 00:04:05 x\n");
}

TEST_F(LoggerTest, ClockIsReadAtTheCall) {
    std::time_t before = std::time(nullptr);
    std::string line = formatLine(std::time(nullptr), "m");
    std::tm utc{};
    ::gmtime_r(&before, &utc);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y/%m/%d %H", &utc);
    // The first 13 characters reach to the hour; minutes and seconds may differ between the two
    // clock readings.
    EXPECT_EQ(line.substr(0, 13), expected);
}

} // namespace
} // namespace greeter::log
