// The scans of text/byte_scan.h on texts that end at a guard page, so that any read past the
// range's end faults: every length around one and two windows, every start, every place of the
// byte looked for.
#include "text/byte_scan.h"

#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace greeter::text::scan {
namespace {

// A readable page followed by one that is not: text() gives n bytes that end where the guard
// begins.
class GuardedText {
public:
    GuardedText() {
        page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        void *m = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(m, MAP_FAILED);
        base_ = static_cast<char *>(m);
        EXPECT_EQ(::mprotect(base_ + page_, page_, PROT_NONE), 0);
    }
    GuardedText(const GuardedText &) = delete;
    GuardedText &operator=(const GuardedText &) = delete;
    ~GuardedText() { ::munmap(base_, 2 * page_); }

    // n bytes of fill, ending at the guard.
    char *text(std::size_t n, char fill) {
        char *at = base_ + page_ - n;
        std::memset(at, fill, n);
        return at;
    }

private:
    std::size_t page_ = 0;
    char *base_ = nullptr;
};

const auto kMarksX = [](Bytes v) { return bitsOf(equalTo(v, 'X')); };

TEST(ByteScan, FindsTheFirstMarkedByteOfTheRangeOnly) {
    GuardedText guarded;
    for (std::size_t n = 0; n <= 48; ++n) {
        for (std::size_t from = 0; from <= n; ++from) {
            // No mark at all, then one at each place; a mark before `from` is never found.
            for (std::size_t mark = 0; mark <= n; ++mark) {
                char *text = guarded.text(n, 'a');
                if (mark < n)
                    text[mark] = 'X';
                if (mark + 3 < n)
                    text[mark + 3] = 'X'; // a later mark never hides the first
                std::size_t expected = n;
                for (std::size_t i = from; i < n; ++i)
                    if (text[i] == 'X') {
                        expected = i;
                        break;
                    }
                ASSERT_EQ(findFirst(text, from, n, kMarksX), expected) << n << " " << from << " " << mark;
            }
        }
    }
}

// A window visitor for forEachWindow that checks each fresh lane against text[0, n) and records
// its place in seen; it never stops the scan.
auto freshLanesInto(const char *text, std::size_t n, std::vector<std::size_t> &seen) {
    return [text, n, &seen](std::size_t at, Bytes v, unsigned fresh) {
        alignas(16) char lanes[16];
        _mm_store_si128(reinterpret_cast<__m128i *>(lanes), v);
        for (std::size_t k = 0; k < 16; ++k) {
            if ((fresh >> k & 1) == 0)
                continue;
            EXPECT_LT(at + k, n);
            EXPECT_EQ(lanes[k], text[at + k]) << "lane " << k << " of the window at " << at;
            seen.push_back(at + k);
        }
        return false;
    };
}

TEST(ByteScan, WindowsCoverTheRangeOnceInOrder) {
    GuardedText guarded;
    for (std::size_t n = 0; n <= 48; ++n) {
        for (std::size_t from = 0; from <= n; ++from) {
            char *text = guarded.text(n, 'a');
            for (std::size_t i = 0; i < n; ++i)
                text[i] = static_cast<char>('A' + i % 26);
            std::vector<std::size_t> seen;
            SCOPED_TRACE(std::to_string(n) + " " + std::to_string(from));
            const bool stopped = forEachWindow(text, from, n, freshLanesInto(text, n, seen));
            EXPECT_FALSE(stopped);
            std::vector<std::size_t> expected;
            for (std::size_t i = from; i < n; ++i)
                expected.push_back(i);
            ASSERT_EQ(seen, expected) << n << " " << from;
        }
    }
}

// A range within a longer readable text: the scan may read up to the guard, but the bytes after
// the range are never fresh, so a mark there is never found.
TEST(ByteScan, ARangeWithMoreReadableBytesAfterItIsScannedAlone) {
    GuardedText guarded;
    for (std::size_t readable = 0; readable <= 40; ++readable) {
        for (std::size_t n = 0; n <= readable; ++n) {
            for (std::size_t from = 0; from <= n; ++from) {
                char *text = guarded.text(readable, 'X'); // every byte after the range is a mark
                for (std::size_t i = 0; i < n; ++i)
                    text[i] = static_cast<char>('A' + i % 23); // letters before 'X'
                std::vector<std::size_t> seen;
                SCOPED_TRACE(std::to_string(readable) + " " + std::to_string(n) + " " + std::to_string(from));
                const bool stopped = forEachWindow(text, from, n, readable, freshLanesInto(text, n, seen));
                EXPECT_FALSE(stopped);
                std::vector<std::size_t> expected;
                for (std::size_t i = from; i < n; ++i)
                    expected.push_back(i);
                ASSERT_EQ(seen, expected) << readable << " " << n << " " << from;
                ASSERT_EQ(findFirst(text, from, n, readable, kMarksX), n) << readable << " " << n << " " << from;
                if (from < n) {
                    text[n - 1] = 'X';
                    ASSERT_EQ(findFirst(text, from, n, readable, kMarksX), n - 1)
                        << readable << " " << n << " " << from;
                }
            }
        }
    }
}

TEST(ByteScan, AShortTextFillsItsLanesAndZeroesTheRest) {
    GuardedText guarded;
    for (std::size_t n = 0; n < 16; ++n) {
        char *text = guarded.text(n, 'a');
        for (std::size_t i = 0; i < n; ++i)
            text[i] = static_cast<char>(0x80 + i); // high bytes, so a sign or a shift that spills shows
        alignas(16) char lanes[16];
        _mm_store_si128(reinterpret_cast<__m128i *>(lanes), loadShort(text, n));
        for (std::size_t k = 0; k < 16; ++k)
            EXPECT_EQ(lanes[k], k < n ? text[k] : '\0') << n << " " << k;
    }
}

TEST(ByteScan, TellsBytesByValue) {
    for (int b = 0; b < 256; ++b) {
        const Bytes v = _mm_set1_epi8(static_cast<char>(b));
        EXPECT_EQ(bitsOf(below(v, 0x20)) != 0, b < 0x20) << b;
        EXPECT_EQ(bitsOf(within(v, '0', '9')) != 0, b >= '0' && b <= '9') << b;
        EXPECT_EQ(bitsOf(within(v, 0x80, 0xff)) != 0, b >= 0x80) << b;
        EXPECT_EQ(bitsOf(equalTo(v, '\x7f')) != 0, b == 0x7f) << b;
    }
}

} // namespace
} // namespace greeter::text::scan
