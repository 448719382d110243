#include "text/printable.h"

#include <cstddef>
#include <cstdint>

namespace greeter::text {

namespace {

struct PrintableRange {
    char32_t first; // inclusive
    char32_t last;  // inclusive
};

#include "text/printable_table.inc"

constexpr std::size_t kRangeCount = sizeof(kPrintableRanges) / sizeof(kPrintableRanges[0]);

} // namespace

bool isPrintable(char32_t codePoint) {
    if (codePoint < 0x100)
        return (kLatin1Bits[codePoint >> 6] >> (codePoint & 63)) & 1;

    // The first range whose last code point is not below codePoint holds it, if any does.
    std::size_t low = 0;
    std::size_t high = kRangeCount;
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (kPrintableRanges[mid].last < codePoint)
            low = mid + 1;
        else
            high = mid;
    }
    return low < kRangeCount && kPrintableRanges[low].first <= codePoint;
}

} // namespace greeter::text
