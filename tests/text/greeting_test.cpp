#include "text/greeting.h"
#include "text/html_escape.h"
#include "text/printable.h"
#include "text/quote.h"
#include "text/text_oracle.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace greeter::text {
namespace {

using namespace std::string_view_literals;

struct GreetingCase {
    const char *name;
    // A path that holds a NUL needs the sv suffix, because a view made from a plain literal ends
    // at the first NUL: "/\x00" would shrink to one byte.
    std::string_view path;
    std::string_view greeting;
    // Counted in bytes, not characters. The frame takes 9, so "/caf" and the two bytes of U+00E9
    // make 9 + 6 = 15.
    std::size_t length;
};

// Request path bytes to greeting bytes and length; the greeting's backslashes are its own.
constexpr GreetingCase kGreetingCases[] = {
    {"root", "/", R"(Hello, "/")", 10},
    {"plain word", "/world", R"(Hello, "/world")", 15},
    {"space", "/a b", R"(Hello, "/a b")", 13},
    {"the five HTML bytes", "/<b>&'\"", R"(Hello, "/&lt;b&gt;&amp;&#39;&#34;")", 34},
    {"a reference is escaped again", "/&amp;", R"(Hello, "/&amp;amp;")", 19},
    {"backslash is doubled", "/a\\b", R"(Hello, "/a\\b")", 14},
    {"the path is never a format", "/%q", R"(Hello, "/%q")", 12},
    {"tab", "/a\tb", R"(Hello, "/a\tb")", 14},
    {"line feed", "/a\nb", R"(Hello, "/a\nb")", 14},
    {"NUL", "/\x00"sv, R"(Hello, "/\x00")", 14},
    {"escape", "/\x1B", R"(Hello, "/\x1b")", 14},
    {"DEL", "/\x7F", R"(Hello, "/\u007f")", 16},
    {"cafe with U+00E9", "/caf\xC3\xA9", "Hello, \"/caf\xC3\xA9\"", 15},
    {"U+0085 next line", "/\xC2\x85", R"(Hello, "/\u0085")", 16},
    {"U+00A0 no-break space",
     "/a\xC2\xA0"
     "b",
     R"(Hello, "/a\u00a0b")", 18},
    {"U+00AD soft hyphen", "/\xC2\xAD", R"(Hello, "/\u00ad")", 16},
    {"U+200B zero width space", "/\xE2\x80\x8B", R"(Hello, "/\u200b")", 16},
    {"U+FEFF", "/\xEF\xBB\xBF", R"(Hello, "/\ufeff")", 16},
    {"U+FFFD well-formed", "/\xEF\xBF\xBD", "Hello, \"/\xEF\xBF\xBD\"", 13},
    {"U+1F600", "/\xF0\x9F\x98\x80", "Hello, \"/\xF0\x9F\x98\x80\"", 14},
    {"U+A7BA assigned after Unicode 11", "/\xEA\x9E\xBA", R"(Hello, "/\ua7ba")", 16},
    {"U+E0001 format character", "/\xF3\xA0\x80\x81", R"(Hello, "/\U000e0001")", 20},
    {"byte FF", "/\xFF", R"(Hello, "/\xff")", 14},
    {"single-byte e acute", "/caf\xE9", R"(Hello, "/caf\xe9")", 17},
    {"sequence cut short",
     "/\xE2\x82"
     "A",
     R"(Hello, "/\xe2\x82A")", 19},
    {"overlong form", "/\xC0\xAF", R"(Hello, "/\xc0\xaf")", 18},
    {"encoded surrogate", "/\xED\xA0\x80", R"(Hello, "/\xed\xa0\x80")", 22},
    {"empty", "", R"(Hello, "")", 9},
    {"trailing backslash", "/a\\", R"(Hello, "/a\\")", 13},
};

TEST(AppendGreeting, GivesTheGreetingOfEachPath) {
    for (const GreetingCase &c : kGreetingCases) {
        SCOPED_TRACE(c.name);
        ByteBuffer out;
        appendGreeting(out, c.path);
        EXPECT_EQ(out.view(), c.greeting);
        EXPECT_EQ(out.size(), c.length);
    }
}

TEST(AppendGreeting, EqualsTheEscapeThenTheQuotingStep) {
    for (const GreetingCase &c : kGreetingCases) {
        SCOPED_TRACE(c.name);
        std::string escaped;
        appendHtmlEscaped(escaped, c.path);
        ByteBuffer twoStep;
        twoStep.append("Hello, ");
        appendQuoted(twoStep, escaped);
        EXPECT_EQ(twoStep.view(), c.greeting);
    }
}

TEST(AppendGreeting, AppendsToAReusedBufferWithoutReallocating) {
    ByteBuffer out;
    out.append("kept:");
    appendGreeting(out, "/world");
    EXPECT_EQ(out.view(), R"(kept:Hello, "/world")");

    out.clear();
    out.reserveMore(256);
    const char *storage = out.data();
    appendGreeting(out, "/a\tb\xFF\xC3\xA9&");
    EXPECT_EQ(out.view(), "Hello, \"/a\\tb\\xff\xC3\xA9&amp;\"");
    EXPECT_EQ(out.data(), storage);
}

// The greeting is written straight into the buffer's room, which may run out anywhere: in a plain
// run, inside an escape, in a run of ill-formed bytes. Whatever the buffer held before, and so
// wherever it grows, the bytes after what it held are the greeting that a buffer with room for
// all of it gets, and they decode back to the path.
TEST(AppendGreeting, GivesTheSameGreetingWhereverTheBufferRunsOutOfRoom) {
    const auto repeat = [](std::string_view block, std::size_t length) {
        std::string path;
        while (path.size() < length)
            path += block;
        return path;
    };
    const std::string paths[] = {
        repeat("\x7F", 300),           // DEL, the largest growth
        "/" + repeat("\xFF\x80", 400), // one run of never-lead bytes
        repeat("/<&>\"'", 600),        // HTML references
        repeat("/caf\xC3\xA9\t\xC2\xA0\xF0\x9F\x98\x80\xE2\x82"
               "A\\ok",
               700),                        // every kind of unit
        repeat("/segment-", 1200) + "\x01", // long plain, then an escape
    };
    for (const std::string &path : paths) {
        ByteBuffer roomy;
        roomy.reserveMore(9 + 6 * path.size() + 64);
        appendGreeting(roomy, path);
        const std::string expected(roomy.view());
        const auto unquoted = oracle::unquote(std::string_view(expected).substr(7), {&isPrintable});
        ASSERT_TRUE(unquoted.has_value());
        EXPECT_EQ(oracle::htmlUnescape(*unquoted), path);

        for (std::size_t held = 0; held <= 320; ++held) {
            ByteBuffer out;
            const std::string before(held, 'k');
            out.append(before);
            appendGreeting(out, path);
            ASSERT_EQ(out.view().substr(0, held), before) << "path of " << path.size() << " bytes, held " << held;
            ASSERT_EQ(out.view().substr(held), expected) << "path of " << path.size() << " bytes, held " << held;
        }
    }
}

} // namespace
} // namespace greeter::text
