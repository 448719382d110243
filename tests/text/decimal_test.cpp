/*
 * Checks the two decimal readers with tables of texts and expected results. The readDecimal table
 * covers a number at the start of a longer text, so it also pins how many bytes were consumed. The
 * parseDecimal table covers texts that must be a number as a whole, under three sign rules. Both
 * loops use EXPECT checks under a SCOPED_TRACE, so a failing row is named and the rows after it
 * still run.
 */
#include "text/decimal.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace greeter::text {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
// The signed maximum, 2^63 - 1, held as unsigned so that it can serve as a bound in the same
// tables.
constexpr std::uint64_t kMaxSigned64 = std::numeric_limits<std::int64_t>::max();

TEST(ReadDecimal, ReadsTheRunOfDigitsAtTheStart) {
    struct Case {
        std::string_view text;
        std::uint64_t max;
        DecimalStatus status;
        std::uint64_t value;
        std::size_t consumed;
    };
    // A number above its bound still consumes its whole run of digits: "1001" with bound 1000
    // gives tooLarge, value 0 and 4 consumed. Leading zeros count as consumed but not towards the
    // size, so 31 zeros and a 1 fit a bound of 1. The pair around 18446744073709551615 pins the
    // edge of 64 bits, where one more must be reported as too large and not wrap to 0.
    const Case cases[] = {
        {"0", 9, DecimalStatus::ok, 0, 1},
        {"007", 9, DecimalStatus::ok, 7, 3},
        {"512abc", 1000, DecimalStatus::ok, 512, 3},
        {"300 400", 1000, DecimalStatus::ok, 300, 3},
        {"1000", 1000, DecimalStatus::ok, 1000, 4},
        {"1001", 1000, DecimalStatus::tooLarge, 0, 4},
        {"18446744073709551615", kMax64, DecimalStatus::ok, kMax64, 20},
        {"18446744073709551616x", kMax64, DecimalStatus::tooLarge, 0, 20},
        {"99999999999999999999999999", 5, DecimalStatus::tooLarge, 0, 26},
        {"00000000000000000000000000000001", 1, DecimalStatus::ok, 1, 32},
        {"", 9, DecimalStatus::noDigits, 0, 0},
        {"abc", 9, DecimalStatus::noDigits, 0, 0},
        {" 5", 9, DecimalStatus::noDigits, 0, 0},
        {"+5", 9, DecimalStatus::noDigits, 0, 0},
        {"-5", 9, DecimalStatus::noDigits, 0, 0},
        {"0x10", 99, DecimalStatus::ok, 0, 1},
        {"\xd9\xa3", 9, DecimalStatus::noDigits, 0, 0}, // a digit outside ASCII
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const DecimalRead r = readDecimal(c.text, c.max);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.consumed, c.consumed);
    }
}

// Tells apart rows that share a text: "+5" stands in the table once for each sign rule, and the
// text alone would not say which one failed.
const char *signNote(DecimalSign sign) {
    switch (sign) {
    case DecimalSign::none:
        return "";
    case DecimalSign::plus:
        return " (plus allowed)";
    case DecimalSign::optional:
        return " (sign allowed)";
    }
    return "";
}

TEST(ParseDecimal, TakesOnlyAWholeNumberWithinItsBound) {
    struct Case {
        std::string_view text;
        std::uint64_t max;
        DecimalSign sign;
        std::optional<std::uint64_t> value;
    };
    constexpr auto none = DecimalSign::none;
    constexpr auto plus = DecimalSign::plus;
    constexpr auto optional = DecimalSign::optional;
    // With optional, a minus is accepted only in front of zero: "-0" and "-000" give 0, while "-1"
    // gives nothing. With plus, even "-0" is refused. A sign needs a digit right after it, so "+"
    // and "+-0" fail, and the bound holds behind a sign as well: "+10" exceeds 9.
    const Case cases[] = {
        {"5", 9, none, 5},
        {"65535", 65535, none, 65535},
        {"65536", 65535, none, std::nullopt},
        {"", 9, none, std::nullopt},
        {"5 ", 9, none, std::nullopt},
        {" 5", 9, none, std::nullopt},
        {"5a", 9, none, std::nullopt},
        {"+5", 9, none, std::nullopt},
        {"-0", 9, none, std::nullopt},
        {"+5", 9, plus, 5},
        {"+0", 9, plus, 0},
        {"+007", 9, plus, 7},
        {"5", 9, plus, 5},
        {"-0", 9, plus, std::nullopt},
        {"-5", 9, plus, std::nullopt},
        {"+", 9, plus, std::nullopt},
        {"++5", 9, plus, std::nullopt},
        {"+-0", 9, plus, std::nullopt},
        {"+10", 9, plus, std::nullopt},
        {"+5", 9, optional, 5},
        {"-0", 9, optional, 0},
        {"-000", 9, optional, 0},
        {"+0", 9, optional, 0},
        {"-1", 9, optional, std::nullopt},
        {"+", 9, optional, std::nullopt},
        {"-", 9, optional, std::nullopt},
        {"+-5", 9, optional, std::nullopt},
        {"++5", 9, optional, std::nullopt},
        {"10", 9, optional, std::nullopt},
        {"1000000", 1000000, optional, 1000000},
        {"1000001", 1000000, optional, std::nullopt},
        {"9223372036854775807", kMaxSigned64, optional, kMaxSigned64},
        {"9223372036854775808", kMaxSigned64, optional, std::nullopt},
        {"-99999999999999999999", kMaxSigned64, optional, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + signNote(c.sign));
        // The expected value is an optional, so a refused text and a parsed 0 cannot pass for each
        // other.
        EXPECT_EQ(parseDecimal(c.text, c.max, c.sign), c.value);
    }
}

} // namespace
} // namespace greeter::text
