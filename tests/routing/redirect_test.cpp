/*
 * Checks the three texts of a permanent redirect: the address built from a request and a canonical
 * path, the form that address takes for the Location header, and the HTML body that links to it.
 * The address tests build a Request from a few parts with requestOf and look at what gets appended
 * to a string. Sweeps over all 256 byte values compare the output with a small encoder kept here,
 * given a separate set of plain characters for each part of the address, while tables of cases
 * cover whole addresses and bodies. The Location and body tests start from ready-made addresses.
 */
#include "routing/redirect.h"
#include "routing/request_of.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>

namespace greeter::routing {
namespace {

using namespace http1;
using testing::requestOf;
using TargetParts = testing::RequestParts;

// The Request made by requestOf is a temporary that lives until the append returns, and out starts
// empty, so the result owns its bytes and holds the address alone.
std::string addressOf(const TargetParts &parts, std::string_view canonicalPath) {
    std::string out;
    appendRedirectAddress(requestOf(parts), canonicalPath, out);
    return out;
}

constexpr std::string_view kAlphaNumeric = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The byte as the address writes it: itself when listed in plain, else "%" and upper-case hex.
std::string encodedByte(unsigned char b, std::string_view plain) {
    // Both sets are views made from literals, whose length leaves out the closing NUL, so byte 0
    // is found in neither and comes out as %00.
    if (kAlphaNumeric.find(static_cast<char>(b)) != std::string_view::npos ||
        plain.find(static_cast<char>(b)) != std::string_view::npos)
        return std::string(1, static_cast<char>(b));
    const char hex[] = "0123456789ABCDEF";
    // The high four bits pick the first digit and the low four the second: 0xC3 gives hex[12] and
    // hex[3], so %C3. As b is unsigned, both indexes stay within 0 to 15.
    return {'%', hex[b >> 4], hex[b & 15]};
}

// The target stays /x while the path varies, so the expected text can only come from
// canonicalPath. A slash stays plain, but ? and # are encoded, since raw they would begin a query
// or a fragment.
TEST(RedirectAddress, EncodesEveryPathByteOutsideThePathCharacters) {
    for (int b = 0; b < 256; ++b) {
        const std::string path = std::string("/x") + static_cast<char>(b);
        SCOPED_TRACE("byte " + std::to_string(b));
        EXPECT_EQ(addressOf({.target = "/x"}, path),
                  "/x" + encodedByte(static_cast<unsigned char>(b), "-._~$&+,/:;=@"));
    }
}

// The colon, / and @ stay plain in a path but not here, where they separate user, password, host
// and path. Each byte is tried in the user name and then in the password, which share one set.
TEST(RedirectAddress, EncodesEveryUserinfoByteOutsideItsSet) {
    for (int b = 0; b < 256; ++b) {
        const std::string name = std::string("u") + static_cast<char>(b);
        SCOPED_TRACE("byte " + std::to_string(b));
        std::string expected = "u";
        expected += encodedByte(static_cast<unsigned char>(b), "-._~$&+,;=");
        // The target says x where user holds the byte under test, so the name has to come from the
        // decoded field. With hasPassword left false, no colon follows it.
        EXPECT_EQ(
            addressOf({.target = "http://x@h/", .scheme = "http", .hasUserinfo = true, .user = name, .host = "h"}, "/"),
            "http://" + expected + "@h/");
        EXPECT_EQ(addressOf({.target = "http://x:y@h/",
                             .scheme = "http",
                             .hasUserinfo = true,
                             .user = "u",
                             .hasPassword = true,
                             .password = name,
                             .host = "h"},
                            "/"),
                  "http://u:" + expected + "@h/");
    }
}

// The plain set holds the brackets and the colon that an IPv6 literal with a port needs. A % is
// not in it and becomes %25; /, ?, # and @ are encoded too, since raw they would end the host or
// turn it into userinfo.
TEST(RedirectAddress, EncodesEveryHostByteThatIsNotAnAuthorityHostCharacterBelow0x80) {
    for (int b = 0; b < 256; ++b) {
        const std::string host = std::string("h") + static_cast<char>(b);
        SCOPED_TRACE("byte " + std::to_string(b));
        EXPECT_EQ(addressOf({.target = "http://h/", .scheme = "http", .host = host}, "/"),
                  "http://h" + encodedByte(static_cast<unsigned char>(b), "-._~!$&'()*+,;=:<>[]\"") + "/");
    }
}

TEST(RedirectAddress, BuildsEachTargetForm) {
    struct Case {
        const char *name;
        TargetParts parts;
        // Passed to the builder apart from the target. The opaque cases give / here and expect it
        // to be absent from the address.
        std::string_view canonicalPath;
        std::string_view address;
    };
    // requestOf derives the form from these parts, so target and scheme must agree: no scheme
    // gives the origin form, "http:/a/../b" is absolute because a / follows the colon, and
    // "mailto:" is opaque because nothing does. Parts left out keep their defaults, so host is "h"
    // even in the origin and opaque cases, whose addresses must not show it. An unset rawQuery
    // writes no ?, an empty one writes a bare ?.
    const Case cases[] = {
        {"origin form", {.target = "/a/../b"}, "/b", "/b"},
        {"origin form with query", {.target = "/a/../b?x=1", .rawQuery = "x=1"}, "/b", "/b?x=1"},
        {"origin form with empty query keeps the ?", {.target = "/a/%2e/b?", .rawQuery = ""}, "/a/b", "/a/b?"},
        {"query is not decoded", {.target = "/a/../b?q=%zz", .rawQuery = "q=%zz"}, "/b", "/b?q=%zz"},
        {"query keeps hash, ? and high bytes raw",
         {.target = "/a/../b?q=#?\xC3\xA9", .rawQuery = "q=#?\xC3\xA9"},
         "/b",
         "/b?q=#?\xC3\xA9"},
        {"path bytes of 0x80 and more are encoded upper-case", {.target = "/a/../\xC3\xA9"}, "/\xC3\xA9", "/%C3%A9"},
        {"path ? # % and ! are encoded", {.target = "/a/../%3F%23%25!"}, "/?#%!", "/%3F%23%25%21"},
        {"absolute form", {.target = "http://h/a/../b", .scheme = "http", .host = "h"}, "/b", "http://h/b"},
        {"absolute form without path", {.target = "http://h", .scheme = "http", .host = "h"}, "/", "http://h/"},
        {"absolute form with port and query",
         {.target = "http://h:8080/./x?y", .scheme = "http", .host = "h:8080", .rawQuery = "y"},
         "/x",
         "http://h:8080/x?y"},
        {"scheme was lower-cased by intake",
         {.target = "HTTP://h/a/..", .scheme = "http", .host = "h"},
         "/",
         "http://h/"},
        {"user name only",
         {.target = "http://u@h//x", .scheme = "http", .hasUserinfo = true, .user = "u", .host = "h"},
         "/x",
         "http://u@h/x"},
        {"user name and password, decoded by intake and encoded again",
         {.target = "http://us%20er:p%40ss@h/a/../b",
          .scheme = "http",
          .hasUserinfo = true,
          .user = "us er",
          .hasPassword = true,
          .password = "p@ss",
          .host = "h"},
         "/b",
         "http://us%20er:p%40ss@h/b"},
        {"empty password keeps its colon",
         {.target = "http://a!b:@h/./",
          .scheme = "http",
          .hasUserinfo = true,
          .user = "a!b",
          .hasPassword = true,
          .password = "",
          .host = "h"},
         "/",
         "http://a%21b:@h/"},
        {"colon inside the password is encoded",
         {.target = "http://u:p:q@h//",
          .scheme = "http",
          .hasUserinfo = true,
          .user = "u",
          .hasPassword = true,
          .password = "p:q",
          .host = "h"},
         "/",
         "http://u:p%3Aq@h/"},
        {"empty userinfo keeps its at sign",
         {.target = "http://@h//", .scheme = "http", .hasUserinfo = true, .host = "h"},
         "/",
         "http://@h/"},
        {"bracketed host with port",
         {.target = "http://[::1]:8080/a/..", .scheme = "http", .host = "[::1]:8080"},
         "/",
         "http://[::1]:8080/"},
        {"bracketed host with zone: its % is encoded again",
         {.target = "http://[fe80::1%25en0]//x", .scheme = "http", .host = "[fe80::1%en0]"},
         "/x",
         "http://[fe80::1%25en0]/x"},
        {"host with a zone holding a space",
         {.target = "http://[fe80::1%25a%20b]//x", .scheme = "http", .host = "[fe80::1%a b]"},
         "/x",
         "http://[fe80::1%25a%20b]/x"},
        {"host bytes of 0x80 and more are encoded upper-case",
         {.target = "http://\xC3\xA9/a/..", .scheme = "http", .host = "\xC3\xA9"},
         "/",
         "http://%C3%A9/"},
        {"absolute form without authority takes the Host field",
         {.target = "http:/a/../b", .scheme = "http", .host = "h"},
         "/b",
         "http://h/b"},
        {"opaque part", {.target = "mailto:x", .scheme = "mailto", .opaque = "x"}, "/", "mailto:x"},
        {"opaque part with query",
         {.target = "mailto:x?subject=a&b", .scheme = "mailto", .opaque = "x", .rawQuery = "subject=a&b"},
         "/",
         "mailto:x?subject=a&b"},
        {"opaque part with scheme lower-cased",
         {.target = "MAILTO:x", .scheme = "mailto", .opaque = "x"},
         "/",
         "mailto:x"},
        {"opaque part left raw",
         {.target = "urn:\xC3\xA9%zz", .scheme = "urn", .opaque = "\xC3\xA9%zz"},
         "/",
         "urn:\xC3\xA9%zz"},
        {"empty opaque part", {.target = "mailto:", .scheme = "mailto"}, "/", "mailto:"},
        {"empty opaque part with query",
         {.target = "mailto:?q", .scheme = "mailto", .rawQuery = "q"},
         "/",
         "mailto:?q"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(addressOf(c.parts, c.canonicalPath), c.address);
    }
}

// addressOf starts from an empty string and so can't tell appending from overwriting; this test
// can.
TEST(RedirectAddress, AppendsAfterExistingContent) {
    std::string out = "kept";
    appendRedirectAddress(requestOf({.target = "/a/../b?x", .rawQuery = "x"}), "/b", out);
    EXPECT_EQ(out, "kept/b?x");
}

// Bytes below 0x80 must come out unchanged, while 0xC3 becomes %c3. The address builder has
// already escaped such bytes in a path, but leaves them raw in a query or an opaque part, and
// those are the ones converted here.
TEST(RedirectLocation, WritesBytesOf0x80AndMoreAsLowerCaseHex) {
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE("byte " + std::to_string(b));
        const std::string address = std::string("/b?") + static_cast<char>(b);
        std::string expected = address;
        if (b >= 0x80) {
            const char hex[] = "0123456789abcdef";
            expected = std::string("/b?%") + hex[b >> 4] + hex[b & 15];
        }
        std::string out = "x";
        appendRedirectLocation(address, out);
        EXPECT_EQ(out, "x" + expected);
    }
    std::string out;
    // The % of an existing escape is itself below 0x80 and passes through, so %C3 does not turn
    // into %25C3.
    appendRedirectLocation("/%C3%A9?q=\xC3\xA9", out);
    EXPECT_EQ(out, "/%C3%A9?q=%c3%a9") << "escapes already in the address stay upper-case";
}

// The address stands inside a double-quoted attribute, so a raw quote would end the attribute
// early.
TEST(RedirectBody, IsTheAnchorWithTheFiveCharactersEscaped) {
    struct Case {
        const char *name;
        std::string_view address;
        std::string_view body;
    };
    const Case cases[] = {
        {"example of 41 bytes", "/b?x=1", "<a href=\"/b?x=1\">Moved Permanently</a>.\n\n"},
        {"root", "/", "<a href=\"/\">Moved Permanently</a>.\n\n"},
        {"each of the five characters", "/b?&<>\"'",
         "<a href=\"/b?&amp;&lt;&gt;&#34;&#39;\">Moved Permanently</a>.\n\n"},
        {"bytes of 0x80 and more stay raw", "/b?q=\xC3\xA9", "<a href=\"/b?q=\xC3\xA9\">Moved Permanently</a>.\n\n"},
        {"percent escapes stay", "/%C3%A9", "<a href=\"/%C3%A9\">Moved Permanently</a>.\n\n"},
        {"opaque address", "mailto:x?a=1&b=2", "<a href=\"mailto:x?a=1&amp;b=2\">Moved Permanently</a>.\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "x";
        appendRedirectBody(c.address, out);
        EXPECT_EQ(out, std::string("x").append(c.body));
    }
}

// The fixed text is 9 bytes up to the opening quote, 2 that close the tag, 17 of link text, 4 of
// end tag and 3 for the full stop and two newlines. With the 6 bytes of "/b?x=1" that makes the 41
// named above.
TEST(RedirectBody, IsThirtyFiveBytesPlusTheEscapedAddress) {
    // Every byte value once in an address: the five characters grow by their entity, nothing else.
    std::string address;
    std::size_t escapedLength = 0;
    for (int b = 0; b < 256; ++b) {
        address.push_back(static_cast<char>(b));
        // Adds 251 bytes at one each, three entities of 5 and two of 4: 274 in all, so the body is
        // 309 bytes long.
        switch (b) {
        case '&':
            escapedLength += 5;
            break;
        case '<':
        case '>':
            escapedLength += 4;
            break;
        case '"':
        case '\'':
            escapedLength += 5;
            break;
        default:
            escapedLength += 1;
            break;
        }
    }
    std::string out;
    appendRedirectBody(address, out);
    EXPECT_EQ(out.size(), 35 + escapedLength);
    // The size alone would not notice text in the wrong order, so the ending is compared as well.
    EXPECT_TRUE(out.ends_with("\">Moved Permanently</a>.\n\n"));
}

} // namespace
} // namespace greeter::routing
