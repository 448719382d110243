/*
 * Checks decodeUtf8 in three ways: against a table of boundary cases, against the oracle, and on
 * text that stops in the middle of a sequence. Every result is a Utf8Unit, and the tests hold its
 * three members to one contract. Well-formed input gives the code point and the full sequence
 * length; ill-formed input gives the first byte as the code point and a length of 1. The two
 * oracle sweeps stop at their first mismatch, while the table and the cut-short cases report each
 * failing row.
 */
#include "text/text_oracle.h"
#include "text/utf8.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>

namespace greeter::text {
namespace {

using namespace std::string_view_literals;

// Copies bytes into a heap block of exactly their size, so that a read past the end is caught by
// the address sanitizer (a std::string would have its terminating zero there).
class ExactBytes {
public:
    // The size comes from the view and not from a search for a zero byte, so an embedded NUL is
    // copied like any other byte.
    explicit ExactBytes(std::string_view bytes) : data_(std::make_unique<char[]>(bytes.size())), size_(bytes.size()) {
        bytes.copy(data_.get(), bytes.size());
    }
    // The view borrows data_, so the object has to outlive it; the tests keep it in a named local
    // until decoding is done.
    std::string_view view() const { return {data_.get(), size_}; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_;
};

// An ill-formed row expects its first byte in codePoint and 1 in length, whatever bytes follow.
struct DecodeCase {
    const char *name;
    std::string_view bytes;
    char32_t codePoint;
    std::size_t length;
    bool wellFormed;
};

TEST(DecodeUtf8, FollowsTheTableOfWellFormedSequences) {
    // The rows sit on both sides of each limit: ED 9F BF is the last code point before the
    // surrogates, ED A0 80 would be the first surrogate. The NUL row needs the sv suffix, because
    // a view built from a plain literal would stop at the zero and be empty.
    const DecodeCase cases[] = {
        {"NUL", "\x00"sv, 0x00, 1, true},
        {"ASCII letter", "A", 0x41, 1, true},
        {"DEL", "\x7F", 0x7F, 1, true},
        {"lone continuation 80", "\x80", 0x80, 1, false},
        {"lone continuation BF", "\xBF\x80", 0xBF, 1, false},
        {"overlong lead C0", "\xC0\xAF", 0xC0, 1, false},
        {"overlong lead C1", "\xC1\xBF", 0xC1, 1, false},
        {"C2 80 is U+0080", "\xC2\x80", 0x80, 2, true},
        {"DF BF is U+07FF", "\xDF\xBF", 0x7FF, 2, true},
        {"C2 followed by 7F", "\xC2\x7F", 0xC2, 1, false},
        {"C2 followed by C0", "\xC2\xC0", 0xC2, 1, false},
        {"E0 A0 80 is U+0800", "\xE0\xA0\x80", 0x800, 3, true},
        {"E0 9F BF is overlong", "\xE0\x9F\xBF", 0xE0, 1, false},
        {"E1 80 80 is U+1000", "\xE1\x80\x80", 0x1000, 3, true},
        {"EC BF BF is U+CFFF", "\xEC\xBF\xBF", 0xCFFF, 3, true},
        {"ED 9F BF is U+D7FF", "\xED\x9F\xBF", 0xD7FF, 3, true},
        {"ED A0 80 is a surrogate", "\xED\xA0\x80", 0xED, 1, false},
        {"ED BF BF is a surrogate", "\xED\xBF\xBF", 0xED, 1, false},
        {"EE 80 80 is U+E000", "\xEE\x80\x80", 0xE000, 3, true},
        {"EF BF BD is U+FFFD", "\xEF\xBF\xBD", 0xFFFD, 3, true},
        {"EF BF BF is U+FFFF", "\xEF\xBF\xBF", 0xFFFF, 3, true},
        {"E1 with a bad third byte", "\xE1\x80\x7F", 0xE1, 1, false},
        {"F0 90 80 80 is U+10000", "\xF0\x90\x80\x80", 0x10000, 4, true},
        {"F0 8F BF BF is overlong", "\xF0\x8F\xBF\xBF", 0xF0, 1, false},
        {"F1 80 80 80 is U+40000", "\xF1\x80\x80\x80", 0x40000, 4, true},
        {"F3 BF BF BF is U+FFFFF", "\xF3\xBF\xBF\xBF", 0xFFFFF, 4, true},
        {"F4 8F BF BF is U+10FFFF", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        {"F4 90 80 80 is above U+10FFFF", "\xF4\x90\x80\x80", 0xF4, 1, false},
        {"F1 with a bad fourth byte", "\xF1\x80\x80\xC0", 0xF1, 1, false},
        {"F5 lead", "\xF5\x80\x80\x80", 0xF5, 1, false},
        {"FF lead", "\xFF", 0xFF, 1, false},
        {"trailing bytes are not consumed", "\xC3\xA9\xC3\xA9", 0xE9, 2, true},
    };
    for (const DecodeCase &c : cases) {
        // The expectations below do not stop the loop, so the trace is what ties a failure to its
        // row.
        SCOPED_TRACE(c.name);
        const ExactBytes bytes(c.bytes);
        const Utf8Unit unit = decodeUtf8(bytes.view(), 0);
        EXPECT_EQ(unit.wellFormed, c.wellFormed);
        EXPECT_EQ(unit.length, c.length);
        EXPECT_EQ(static_cast<std::uint32_t>(unit.codePoint), static_cast<std::uint32_t>(c.codePoint));
    }
}

TEST(DecodeUtf8, DecodesAtTheGivenPosition) {
    const ExactBytes bytes("ab\xE2\x82\xAC"sv);
    // Position 2 skips "ab", and the length counts from there: E2 82 AC gives 0x2000 + 0x80 + 0x2C
    // = 0x20AC in 3 bytes.
    const Utf8Unit unit = decodeUtf8(bytes.view(), 2);
    EXPECT_TRUE(unit.wellFormed);
    EXPECT_EQ(unit.length, 3u);
    EXPECT_EQ(static_cast<std::uint32_t>(unit.codePoint), 0x20ACu);
}

// Every first byte with every second byte, and third and fourth bytes on both sides of their
// range 80 to BF, against the bit-level oracle.
TEST(DecodeUtf8, AgreesWithTheOracleOnEveryLeadAndSecondByte) {
    // Six values for each of the last two bytes make 65536 * 36 = 2359296 inputs.
    const unsigned char representative[] = {0x00, 0x7F, 0x80, 0xBF, 0xC0, 0xFF};
    for (unsigned b0 = 0; b0 < 256; ++b0) {
        for (unsigned b1 = 0; b1 < 256; ++b1) {
            for (const unsigned char b2 : representative) {
                for (const unsigned char b3 : representative) {
                    const char raw[] = {static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2),
                                        static_cast<char>(b3)};
                    const std::string_view bytes(raw, sizeof(raw));
                    const Utf8Unit unit = decodeUtf8(bytes, 0);
                    const oracle::Decoded expected = oracle::decode(bytes, 0);
                    // The oracle's length 0 means ill-formed, so it is translated to the decoder's
                    // contract first: C0 AF must give false, length 1 and code point C0.
                    if (unit.wellFormed != (expected.length != 0) ||
                        unit.length != (expected.length != 0 ? expected.length : 1) ||
                        unit.codePoint != (expected.length != 0 ? expected.codePoint : b0)) {
                        // Returning here keeps a broken decoder from printing a message for each
                        // input. The unsigned conversions print the bytes as numbers and not as
                        // characters.
                        ADD_FAILURE() << std::hex << "bytes " << b0 << ' ' << b1 << ' ' << unsigned{b2} << ' '
                                      << unsigned{b3};
                        return;
                    }
                }
            }
        }
    }
}

TEST(DecodeUtf8, RoundTripsEveryScalarValue) {
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogates have no well-formed UTF-8 form, which leaves 1114112 - 2048 = 1112064 values
        // to try.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        const std::string bytes = oracle::encode(cp);
        const Utf8Unit unit = decodeUtf8(bytes, 0);
        if (!unit.wellFormed || unit.length != bytes.size() || unit.codePoint != cp) {
            ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(cp);
            return;
        }
    }
}

// A well-formed sequence cut short by the end of the text is ill-formed, and nothing past the end
// is read.
TEST(DecodeUtf8, TreatsSequencesCutShortAsIllFormed) {
    const char32_t samples[] = {0x80, 0x7FF, 0x800, 0xFFFD, 0x10000, 0x10FFFF};
    for (const char32_t cp : samples) {
        const std::string full = oracle::encode(cp);
        // Each proper prefix is tried, from one byte to one short of the full length: U+0080 has
        // one, U+10000 has three.
        for (std::size_t length = 1; length < full.size(); ++length) {
            SCOPED_TRACE(testing::Message() << std::hex << "U+" << static_cast<std::uint32_t>(cp) << std::dec
                                            << " cut to " << length << " bytes");
            const ExactBytes bytes(std::string_view(full).substr(0, length));
            const Utf8Unit unit = decodeUtf8(bytes.view(), 0);
            EXPECT_FALSE(unit.wellFormed);
            EXPECT_EQ(unit.length, 1u);
            // Without the unsigned char cast a lead byte such as C2 could be sign-extended to
            // FFFFFFC2 where char is signed.
            EXPECT_EQ(static_cast<std::uint32_t>(unit.codePoint), static_cast<unsigned char>(full[0]));
        }
    }
}

} // namespace
} // namespace greeter::text
