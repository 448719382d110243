/*
 * Checks the byte predicates, and the text helpers that go with them, against results written out
 * by hand. Each predicate is tried on all 256 byte values. The trimming and list-walking helpers
 * take a predicate as template argument, so the tests pass isSpaceOrTab in one place and
 * isWhiteSpace in another and expect different ends to be cut. The control-byte search and the
 * comparison without case run over whole ranges of positions and byte pairs, since a mistake there
 * may show at one offset or for one pair only. The tests share no state and can run in any order.
 */
#include "http1/char_classes.h"
#include "http1/field_tokens.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace greeter::http1 {
namespace {

// --- Byte classes ------------------------------------------------------------------------------

std::string alnum() {
    std::string s;
    for (char c = 'a'; c <= 'z'; ++c)
        s += c;
    for (char c = 'A'; c <= 'Z'; ++c)
        s += c;
    for (char c = '0'; c <= '9'; ++c)
        s += c;
    return s;
}

TEST(HttpChars, EachSetHoldsExactlyItsListedBytes) {
    struct Case {
        const char *name;
        bool (*predicate)(char);
        std::string members; // below 0x80
        bool highBytes;
        int count;
    };
    // Each count is the 62 letters and digits plus the marks listed, such as 62 + 15 = 77 for
    // tokens. It is stated apart from the list, so adding one byte to both list and predicate
    // still fails until the count is changed too.
    const Case cases[] = {
        {"token", isTokenChar, alnum() + "!#$%&'*+-.^_|~`", false, 77},
        {"Host field", isHostFieldChar, alnum() + "!$%&'()*+,-.:;=[]_~", false, 81},
        {"authority host", isAuthorityHostChar, alnum() + "-._~!$&'()*+,;=:<>[]\"", false, 83},
        {"userinfo", isUserinfoChar, alnum() + "-._~!$&'()*+,;=:%@", false, 80},
        {"space or tab", isSpaceOrTab, " \t", false, 2},
        {"white space", isWhiteSpace, " \t\n\v\f\r", false, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int count = 0;
        // The counter is an int because a char can't reach 256, and the loop would not end.
        for (int b = 0; b < 256; ++b) {
            const char ch = static_cast<char>(b);
            // Bytes from 0x80 up are expected in the authority host class alone, so the member
            // lists hold ASCII only.
            const bool expected =
                b >= 0x80 ? c.name == std::string("authority host") : c.members.find(ch) != std::string::npos;
            EXPECT_EQ(c.predicate(ch), expected) << b;
            // High bytes stay out of the count; with them the authority host class would give 83 +
            // 128 = 211.
            count += b < 0x80 && c.predicate(ch);
        }
        EXPECT_EQ(count, c.count);
    }
}

TEST(HttpChars, ForbidsControlBytesInValuesExceptTab) {
    for (int b = 0; b < 256; ++b) {
        const bool control = b < 0x20 || b == 0x7f;
        EXPECT_EQ(isControl(static_cast<char>(b)), control) << b;
        EXPECT_EQ(isForbiddenInValue(static_cast<char>(b)), control && b != '\t') << b;
    }
}

// --- Helpers on the classes -------------------------------------------------------------------

TEST(HttpChars, TrimsTheBytesOfAClassAtTheEnds) {
    struct Case {
        std::string_view in, trimmedStart, trimmed;
    };
    const Case blanks[] = {
        {"", "", ""},        {" \t", "", ""},
        {"a", "a", "a"},     {" \ta b\t ", "a b\t ", "a b"},
        {"a\t", "a\t", "a"}, {"\r a \n", "\r a \n", "\r a \n"}, // CR and LF are no blanks
    };
    for (const Case &c : blanks) {
        SCOPED_TRACE(std::string(c.in));
        EXPECT_EQ(trimStart<isSpaceOrTab>(c.in), c.trimmedStart);
        EXPECT_EQ(trim<isSpaceOrTab>(c.in), c.trimmed);
    }
    EXPECT_EQ(trim<isWhiteSpace>("\r\n\v\f 5 \t\r"), "5");
    // 0x01 is a control byte but not white space, so it stops the trim and the space behind it
    // stays.
    EXPECT_EQ(trim<isWhiteSpace>("\x01 5"), "\x01 5");
    // The result views the argument.
    const std::string_view s = "  x ";
    EXPECT_EQ(trim<isSpaceOrTab>(s).data(), s.data() + 2);
}

TEST(HttpChars, FindsTheFirstControlByteAtEveryPosition) {
    // One byte of each value at each position of texts up to 40 bytes long, around the eight-byte
    // words of the scan and its tail; a second control byte later never hides the first.
    for (std::size_t length = 1; length <= 40; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            for (int b = 0; b < 256; ++b) {
                std::string text(length, 'a');
                text[at] = static_cast<char>(b);
                const bool control = b < 0x20 || b == 0x7f;
                ASSERT_EQ(findControl(text), control ? at : std::string_view::npos) << length << " " << at << " " << b;
                // The start may equal the length, when the byte under test is the last one; the
                // search then has nothing to look at and must give npos.
                ASSERT_EQ(findControl(text, at + 1), std::string_view::npos) << length << " " << at << " " << b;
                // With the tested byte in last place, the 0x7f below would overwrite it.
                if (at + 1 < length) {
                    text[length - 1] = '\x7f';
                    ASSERT_EQ(findControl(text), control ? at : length - 1) << length << " " << at << " " << b;
                }
            }
        }
    }
    EXPECT_EQ(findControl(""), std::string_view::npos);
    // The search includes the byte at the start offset, and its result counts from the beginning
    // of the text, not from that offset.
    EXPECT_EQ(findControl("\t\t", 1), 1u);
}

TEST(HttpChars, TellsTokensFromOtherWords) {
    EXPECT_TRUE(isToken("GET"));
    EXPECT_TRUE(isToken("x-a.b_c~!#$%&'*+^`|"));
    EXPECT_FALSE(isToken(""));
    EXPECT_FALSE(isToken("Host "));
    EXPECT_FALSE(isToken("a:b"));
    EXPECT_FALSE(isToken("\xc3\xa9"));
}

// Every pair of bytes: equal without regard to case exactly when they are equal once each
// upper-case ASCII letter is made lower case, whatever the bytes around them.
TEST(HttpChars, ComparesEveryPairOfBytesWithoutRegardToCase) {
    // Only A to Z may be folded: '@' and '`' also differ by 32, yet must compare unequal.
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            // The neighbours differ in case on purpose, so they need folding too. The arrays have
            // no terminator and the middle byte can be 0, hence the explicit length of 3 below.
            const char pa[] = {'x', static_cast<char>(a), 'Y'};
            const char pb[] = {'X', static_cast<char>(b), 'y'};
            const bool expected = lower(static_cast<unsigned char>(a)) == lower(static_cast<unsigned char>(b));
            ASSERT_EQ(equalsIgnoreCase(std::string_view(pa, 3), std::string_view(pb, 3)), expected) << a << " " << b;
        }
    }
    EXPECT_FALSE(equalsIgnoreCase("close", "clos"));
    EXPECT_TRUE(equalsIgnoreCase("", ""));
}

TEST(HttpChars, WalksEveryListElementTrimmed) {
    struct Case {
        std::string_view list;
        std::vector<std::string> elements;
    };
    // A list always has one element more than it has commas, so the empty list gives one empty
    // element and "," gives two.
    const Case cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a, ,b", {"a", "", "b"}},
        {",", {"", ""}},
        {" gzip ,\tchunked\t", {"gzip", "chunked"}},
        {"a b , c", {"a b", "c"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.list));
        std::vector<std::string> seen;
        forEachListElement<isSpaceOrTab>(c.list, [&seen](std::string_view e) {
            seen.emplace_back(e);
            return true;
        });
        EXPECT_EQ(seen, c.elements);
    }
    // The walk stops where the visitor says so.
    std::vector<std::string> seen;
    forEachListElement<isWhiteSpace>("a,\r\nb\r\n,c", [&seen](std::string_view e) {
        seen.emplace_back(e);
        // Returning false ends the walk before "c". The test for "b" also relies on trimming: with
        // its line breaks left on, the element would not match and "c" would be visited.
        return e != "b";
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

} // namespace
} // namespace greeter::http1
