/*
 * Checks that appendHtmlEscaped replaces five bytes with references and copies the rest, whatever
 * their encoding. A table covers the replacements and mixed texts, a second test covers text
 * already in the buffer, and a sweep over single bytes covers the rest.
 */
#include "text/html_escape.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace greeter::text {
namespace {

using namespace std::string_view_literals;

struct EscapeCase {
    const char *name;
    // The row of controls begins with NUL, so both its views need the sv suffix. Without it both
    // would be empty and the row would pass without testing anything.
    std::string_view in;
    std::string_view out;
};

TEST(AppendHtmlEscaped, ReplacesTheFiveBytesAndCopiesEveryOtherByte) {
    const EscapeCase cases[] = {
        {"empty", "", ""},
        {"nothing to escape", "/world", "/world"},
        {"ampersand", "&", "&amp;"},
        {"apostrophe as a decimal reference", "'", "&#39;"},
        {"less-than", "<", "&lt;"},
        {"greater-than", ">", "&gt;"},
        {"double quote as a decimal reference", "\"", "&#34;"},
        {"all five in a row", "/<b>&'\"", "/&lt;b&gt;&amp;&#39;&#34;"},
        {"a reference in the input is escaped again", "/&amp;", "/&amp;amp;"},
        {"the output is not rescanned", "&&", "&amp;&amp;"},
        {"backslash and percent stand for themselves", "/a\\b%q", "/a\\b%q"},
        {"controls and DEL stand for themselves", "\x00\t\n\x1B\x7F"sv, "\x00\t\n\x1B\x7F"sv},
        {"UTF-8 passes intact", "/caf\xC3\xA9<", "/caf\xC3\xA9&lt;"},
        {"ill-formed bytes pass intact", "\xFF\xE2\x82&\x80", "\xFF\xE2\x82&amp;\x80"},
    };
    for (const EscapeCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        appendHtmlEscaped(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

// The "&" already in the buffer stays bare: only the input is escaped, not what stands before it.
TEST(AppendHtmlEscaped, KeepsWhatTheBufferHeld) {
    std::string out = "x&";
    appendHtmlEscaped(out, "<y>");
    EXPECT_EQ(out, "x&&lt;y&gt;");
}

TEST(AppendHtmlEscaped, ChangesNoOtherSingleByte) {
    // The counter is wider than a byte, as an 8-bit one would wrap from 255 to 0 and never end the
    // loop.
    for (unsigned byte = 0; byte < 256; ++byte) {
        if (std::string_view("&'<>\"").find(static_cast<char>(byte)) != std::string_view::npos)
            continue;
        SCOPED_TRACE(byte);
        // Parentheses make one copy of the byte, NUL included; braces would make a string of two
        // characters.
        const std::string in(1, static_cast<char>(byte));
        std::string out;
        appendHtmlEscaped(out, in);
        EXPECT_EQ(out, in);
    }
}

} // namespace
} // namespace greeter::text
