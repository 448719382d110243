/*
 * Runs two ways of finding a token in a field value against one table. namesToken accepts an
 * occurrence bounded by commas, blanks, tabs or the ends of the value, while listsToken wants a
 * whole comma-separated element after its outer blanks are trimmed. A last test limits the case
 * folding to ASCII letters, using bytes that the table leaves out.
 */
#include "http1/field_tokens.h"

#include <gtest/gtest.h>
#include <string_view>

namespace greeter::http1 {
namespace {

// The field names holds what namesToken must return and lists what listsToken must. In "foo close"
// a space bounds the word, so names is true, but the element is both words together, so lists is
// false. No row has lists true with names false.
struct TokenCase {
    const char *name;
    std::string_view value;
    std::string_view token;
    bool names;
    bool lists;
};

// One table for both tests: where they differ is the point of the second one.
constexpr TokenCase kCases[] = {
    {"exact", "close", "close", true, true},
    {"other case", "CLOSE", "close", true, true},
    {"second element, mixed case", "Keep-Alive, CLOSE", "close", true, true},
    {"first element", "Keep-Alive, CLOSE", "keep-alive", true, true},
    {"no space after comma", "keep-alive,close", "close", true, true},
    {"longer word", "keep-alivex", "keep-alive", false, false},
    {"prefix glued on", "xclose", "close", false, false},
    {"suffix glued on", "close-x", "close", false, false},
    {"trailing comma", "close,", "close", true, true},
    {"leading comma", ",close", "close", true, true},
    {"empty value", "", "close", false, false},
    {"only separators", " , \t,", "close", false, false},
    {"tabs around", "\tclose\t", "close", true, true},
    {"spaces around element", "  keep-alive ,  close  ", "close", true, true},
    {"glued occurrence then a free one", "xclose close", "close", true, false},
    {"two words in one element", "foo close", "close", true, false},
    {"tab-separated words", "foo\tclose", "close", true, false},
    {"semicolon is no boundary", "close;x", "close", false, false},
    {"token inside a longer value only", "upgrade", "close", false, false},
    {"value shorter than token", "clos", "close", false, false},
    {"token's length, a comma in it", "clos,", "close", false, false},
    {"token's length, white space in it", " lose", "close", false, false},
    {"token's length, one letter other", "closf", "close", false, false},
    {"hyphenated expectation", "100-continue-x", "100-continue", false, false},
    {"expectation after comma", "foo,100-continue", "100-continue", true, true},
    {"non-letter bytes compared exactly", "100+continue", "100-continue", false, false},
    {"empty token", "a,,b", "", false, false},
};

TEST(ConnectionTokens, NamesTokenBoundedBySeparators) {
    for (const TokenCase &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(namesToken(c.value, c.token), c.names);
    }
}

TEST(ConnectionTokens, ListsTokenAsWholeTrimmedElement) {
    for (const TokenCase &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listsToken(c.value, c.token), c.lists);
    }
}

TEST(ConnectionTokens, CaseFoldingIsAsciiOnly) {
    // 0xC3 0x89 is a non-ASCII letter; only A-Z fold onto a-z.
    EXPECT_FALSE(namesToken("\xC3\x89", "\xC3\xA9"));
    // Setting bit 0x20 without checking for a letter would turn 0x89 into 0xA9 and make both
    // values equal. The plain letters in front do fold, so the verdict rests on the last byte
    // alone.
    EXPECT_FALSE(listsToken("CLOS\xC3\x89", "clos\xC3\xA9"));
    // Bytes 0x20 apart that are not letters stay distinct: '`' and '@', '{' and '['.
    EXPECT_FALSE(namesToken("clos`", "CLOS@"));
    EXPECT_FALSE(listsToken("[", "{"));
}

} // namespace
} // namespace greeter::http1
