// The Date field value (RFC 9110 section 6.6.1): IMF-fixdate (RFC 9110 section 5.6.7), always in
// UTC and 29 bytes ("Sun, 06 Nov 1994 08:49:37 GMT").
//
// formatHttpDate writes into the caller's buffer and allocates nothing; the calendar is the
// standard library's (std::chrono::year_month_day). DateCache keeps the text
// for one second so that a reactor formats it once per second instead of once per reply; the
// caller supplies the clock. A DateCache belongs to one thread: it has no locking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace greeter::http1 {

inline constexpr std::size_t kHttpDateSize = 29;

// Seconds since 1970-01-01T00:00:00Z that the four-digit year can show; times outside
// [0, kLastHttpDateSecond] are written as the nearer end of that range.
inline constexpr std::int64_t kLastHttpDateSecond = 253402300799; // 9999-12-31T23:59:59Z

// Writes the IMF-fixdate of unixSeconds (UTC, leap seconds not counted) into out.
void formatHttpDate(std::int64_t unixSeconds, std::span<char, kHttpDateSize> out);

class DateCache {
public:
    // The IMF-fixdate of unixSeconds, formatted again only when the second differs from the one
    // of the previous call. The view points into this cache and stays valid until the next call
    // or the cache's destruction.
    [[nodiscard]] std::string_view format(std::int64_t unixSeconds) {
        if (!valid_ || unixSeconds != second_)
            refresh(unixSeconds);
        return {text_.data(), text_.size()};
    }

private:
    void refresh(std::int64_t unixSeconds);

    bool valid_ = false;
    std::int64_t second_ = 0;
    std::array<char, kHttpDateSize> text_{};
};

} // namespace greeter::http1
