/*
 * Pins down the quoting step on its own, first by a table of inputs with their exact quoted bytes,
 * then by a round trip. Each result is collected in a ByteBuffer that appendQuoted adds to, so
 * text already held must survive. The oracle's unquote, which shares no code with the quoting
 * step, turns a long quoted form back into its input.
 */
#include "text/printable.h"
#include "text/quote.h"
#include "text/text_oracle.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace greeter::text {
namespace {

using namespace std::string_view_literals;

struct QuoteCase {
    const char *name;
    // A view made from a plain literal ends at the first NUL, so the NUL case needs the sv suffix;
    // without it the input would be empty.
    std::string_view in;
    std::string_view out;
};

// The quoting step alone, on text that has not been HTML-escaped, so that double quotes reach it.
TEST(AppendQuoted, WritesEachUnitByTheFirstRuleThatFits) {
    // F4 90 80 80 has the bit layout of 0x110000, just above U+10FFFF, so its four bytes are
    // escaped singly. In C3 C3 A9 only the first byte is ill-formed; the other two still form
    // U+00E9.
    const QuoteCase cases[] = {
        {"empty", "", R"("")"},
        {"printable ASCII", "/a b~", R"("/a b~")"},
        {"double quote", "\"", R"("\"")"},
        {"backslash", "\\", R"("\\")"},
        {"HTML characters are printable", "&'<>", R"("&'<>")"},
        {"alert", "\a", R"("\a")"},
        {"backspace", "\b", R"("\b")"},
        {"form feed", "\f", R"("\f")"},
        {"line feed", "\n", R"("\n")"},
        {"carriage return", "\r", R"("\r")"},
        {"horizontal tab", "\t", R"("\t")"},
        {"vertical tab", "\v", R"("\v")"},
        {"NUL", "\x00"sv, R"("\x00")"},
        {"U+0006", "\x06", R"("\x06")"},
        {"U+000E", "\x0E", R"("\x0e")"},
        {"escape", "\x1B", R"("\x1b")"},
        {"unit separator", "\x1F", R"("\x1f")"},
        {"DEL", "\x7F", R"("\u007f")"},
        {"U+0080 (Cc)", "\xC2\x80", R"("\u0080")"},
        {"U+00A0 no-break space", "\xC2\xA0", R"("\u00a0")"},
        {"U+00E9 is printable", "\xC3\xA9", "\"\xC3\xA9\""},
        {"U+2028 line separator", "\xE2\x80\xA8", R"("\u2028")"},
        {"U+E000 private use", "\xEE\x80\x80", R"("\ue000")"},
        {"U+FFFF noncharacter", "\xEF\xBF\xBF", R"("\uffff")"},
        {"U+10000 is printable", "\xF0\x90\x80\x80", "\"\xF0\x90\x80\x80\""},
        {"U+1F971, later than Unicode 11", "\xF0\x9F\xA5\xB1", R"("\U0001f971")"},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
        {"lone continuation byte", "\x80", R"("\x80")"},
        {"ill-formed bytes one by one", "\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        {"bytes after a cut-short sequence are read afresh",
         "\xE2\x82"
         "A",
         R"("\xe2\x82A")"},
        {"cut short by the end", "a\xF0\x9F\x98", R"("a\xf0\x9f\x98")"},
        {"ill-formed byte before a well-formed one", "\xC3\xC3\xA9", "\"\\xc3\xC3\xA9\""},
        {"escapes between runs", "a\tb\\c\"d", R"("a\tb\\c\"d")"},
    };
    for (const QuoteCase &c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer out;
        appendQuoted(out, c.in);
        EXPECT_EQ(out.view(), c.out);
    }
}

TEST(AppendQuoted, KeepsWhatTheBufferHeld) {
    ByteBuffer out;
    out.append("say ");
    appendQuoted(out, "\n");
    EXPECT_EQ(out.view(), R"(say "\n")");
}

// The quoted form is written straight into the buffer's room, which may run out anywhere: the
// bytes after what the buffer held are the same wherever it grows, and decode back to the text.
TEST(AppendQuoted, GivesTheSameFormWhereverTheBufferRunsOutOfRoom) {
    std::string text;
    while (text.size() < 400)
        text += "a\"\\\x7F\xC3\xA9\xFF\x80\xE2\x80\xA8<&\t";
    ByteBuffer roomy;
    roomy.reserveMore(2 + 6 * text.size() + 64);
    appendQuoted(roomy, text);
    const std::string expected(roomy.view());
    // The loop below only compares against this result, so it must first be shown right by
    // decoding; a nullopt fails here too.
    EXPECT_EQ(oracle::unquote(expected, {&isPrintable}), text);

    // One 14-byte block of the text quotes to 31 bytes, so 301 starting offsets shift the output
    // by more than nine blocks.
    for (std::size_t held = 0; held <= 300; ++held) {
        ByteBuffer out;
        const std::string before(held, 'k');
        out.append(before);
        appendQuoted(out, text);
        ASSERT_EQ(out.view().substr(0, held), before) << "held " << held;
        ASSERT_EQ(out.view().substr(held), expected) << "held " << held;
    }
}

} // namespace
} // namespace greeter::text
