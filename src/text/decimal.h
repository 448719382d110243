// Decimal numbers read from text, on std::from_chars, each bounded by the largest value its
// caller allows: the one reader of decimal digits, for every folder from text up.
//
// Digits are the ASCII "0" to "9"; nothing else is skipped or accepted (no space, no locale, no
// base prefix). Leading zeros add nothing: "007" is 7, and a long run of zeros never overflows.
// The functions only read their argument.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace greeter::text {

enum class DecimalStatus {
    ok,       // value holds the number
    noDigits, // text does not begin with a digit
    tooLarge, // the digits stand for a number above the bound
};

struct [[nodiscard]] DecimalRead {
    DecimalStatus status = DecimalStatus::noDigits;
    std::uint64_t value = 0;  // ok only
    std::size_t consumed = 0; // the run of digits at the start, also when tooLarge; 0 for noDigits
};

// Reads the run of digits at the start of text as a number of at most max. What follows the run
// is left to the caller: readDecimal("512abc", 1000) is {ok, 512, 3}.
inline DecimalRead readDecimal(std::string_view text, std::uint64_t max) {
    const char *const begin = text.data();
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(begin, begin + text.size(), value);
    if (error == std::errc::invalid_argument)
        return {DecimalStatus::noDigits, 0, 0};
    const auto consumed = static_cast<std::size_t>(end - begin);
    if (error == std::errc::result_out_of_range || value > max)
        return {DecimalStatus::tooLarge, 0, consumed};
    return {DecimalStatus::ok, value, consumed};
}

// Whether a number may carry a sign.
enum class DecimalSign {
    none,     // digits only
    plus,     // one leading "+" ("-0" is refused)
    optional, // one leading "+" or "-", the "-" only with the value 0 ("-0" and "-00" are 0)
};

// The number that the whole of text is, if it is at most max: one or more digits, after a sign
// where sign allows one, and nothing else. parseDecimal("+5", 9, DecimalSign::optional) is 5;
// "", "+", "5 ", "-1" and "10" there are nullopt, and "-0" is 0 there but nullopt with
// DecimalSign::plus.
[[nodiscard]] inline std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t max,
                                                               DecimalSign sign = DecimalSign::none) {
    bool negative = false;
    if (sign == DecimalSign::plus && !text.empty() && text[0] == '+') {
        text.remove_prefix(1);
    } else if (sign == DecimalSign::optional && !text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    const DecimalRead read = readDecimal(text, max);
    if (read.status != DecimalStatus::ok || read.consumed != text.size() || (negative && read.value != 0))
        return std::nullopt;
    return read.value;
}

} // namespace greeter::text
