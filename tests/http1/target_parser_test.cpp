/*
 * Checks how parseTarget splits a request target into the parts of a Request and decodes their
 * escapes. Table rows pair a target with the Parts it should give, built by small helpers, and
 * partsOf brings the parser's result into the same type so that the two compare as a whole.
 * Further tests generate targets of up to 40 bytes inside a longer line, to show that marks are
 * found at each place and that bytes after the target do not count. The last ones cover what equal
 * parts cannot show: where the views point, and what one Request keeps from parse to parse. A
 * Request's parts can be views of the target, so the target's text must stay alive and unchanged
 * while they are read.
 */
#include "http1/target_parser.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>

namespace greeter::http1 {
namespace {

using namespace std::string_literals;

// --- Targets -----------------------------------------------------------------------------------

struct Parts {
    // The defaults describe an origin-form target with nothing found, so a row states only what
    // differs from that.
    TargetForm form = TargetForm::origin;
    std::string scheme;
    std::optional<std::string> user;     // set when the authority held a userinfo
    std::optional<std::string> password; // set when the userinfo held a ":"
    std::string host;
    std::string opaque;
    std::string path;
    // "/a" has no query and "/a?" an empty one.
    std::optional<std::string> rawQuery;
    bool hasAuthority = false;

    // Compares every member, so one added to Parts takes part at once, but partsOf must fill it or
    // the result's side stays at the default.
    bool operator==(const Parts &) const = default;
};

// Copies the text out of the request's views, so the Parts stay valid when the target's buffer or
// the Request changes.
Parts partsOf(const Request &r) {
    Parts p;
    p.form = r.form;
    p.scheme = r.scheme;
    // The flag decides, not the text: an empty user with the flag set becomes "" and not nullopt.
    if (r.hasUserinfo)
        p.user = std::string(r.user);
    if (r.hasPassword)
        p.password = std::string(r.password);
    p.host = r.targetHost;
    p.opaque = r.opaque;
    p.path = r.path;
    if (r.rawQuery)
        p.rawQuery = std::string(*r.rawQuery);
    p.hasAuthority = r.hasAuthority;
    return p;
}

// Text for failure messages; a part that is absent prints as "-", an empty one as nothing.
std::string describe(const Parts &p) {
    return "scheme=" + p.scheme + " user=" + p.user.value_or("-") + " password=" + p.password.value_or("-") +
           " host=" + p.host + " opaque=" + p.opaque + " path=" + p.path + " query=" + p.rawQuery.value_or("-");
}

// Leaving the query out means that the target has no "?", while passing "" means that nothing
// follows it.
Parts origin(std::string path, std::optional<std::string> query = std::nullopt) {
    Parts p;
    p.path = std::move(path);
    p.rawQuery = std::move(query);
    return p;
}

// Sets hasAuthority, so a row such as "http:/x" has to switch it off again. The CONNECT rows start
// from here too, with an empty scheme, and then change the form.
Parts absolute(std::string scheme, std::string host, std::string path) {
    Parts p;
    p.form = TargetForm::absolute;
    p.scheme = std::move(scheme);
    p.host = std::move(host);
    p.path = std::move(path);
    p.hasAuthority = true;
    return p;
}

// Works on its own copy and returns it, so a row can adjust a few members inside the table's
// initializer.
template <typename F> Parts with(Parts p, F change) {
    change(p);
    return p;
}

// The target is built from a plain literal, which ends at its first NUL, so rows write a NUL as
// %00 in the target.
struct TargetCase {
    const char *name;
    std::string target;
    std::optional<Parts> expected; // nullopt: the target fails
    TargetMode mode = TargetMode::request;
};

// A row with nullopt checks only that the parse fails, not what it leaves in the Request. Several
// rows show that splitting comes before decoding: in "/%3f%25" the escaped question mark stays in
// the path, giving "/?%", and "/a%4?b" fails because the path ends at the "?" with one hex digit
// missing.
const TargetCase kTargetCases[] = {
    // Origin form and path decoding.
    {"root", "/", origin("/")},
    {"query", "/a?b=c", origin("/a", "b=c")},
    {"empty query", "/a?", origin("/a", "")},
    {"only the first ? splits", "/a?b?c", origin("/a", "b?c")},
    {"query is not decoded", "/a?%zz", origin("/a", "%zz")},
    {"fragment sign belongs to the path", "/a#b", origin("/a#b")},
    {"fragment sign after the query", "/a?b#c", origin("/a", "b#c")},
    {"escaped slash", "/a%2Fb", origin("/a/b")},
    {"plus stays", "/a+b", origin("/a+b")},
    {"escaped NUL", "/a%00b", origin("/a\0b"s)},
    {"escaped question mark and percent", "/%3f%25", origin("/?%")},
    {"hex digits of either case", "/%4a%4A", origin("/JJ")},
    {"escaped high byte", "/%C3%A9", origin("/\xc3\xa9")},
    {"unescaped high bytes pass", "/\xc3\xa9\xff", origin("/\xc3\xa9\xff")},
    {"double slash is path", "//x/y", origin("//x/y")},
    {"escape of non-hex", "/%zz", std::nullopt},
    {"escape cut short", "/%4", std::nullopt},
    {"percent at the end", "/a%", std::nullopt},
    {"escape at the end of the path before a query", "/a%4?b", std::nullopt},
    {"empty", "", std::nullopt},
    {"no slash, no scheme", "abc", std::nullopt},
    {"digit first is no scheme", "1http://h/", std::nullopt},
    {"colon first", ":x", std::nullopt},
    {"tab", "/a\tb", std::nullopt},
    {"control byte", "/a\x01", std::nullopt},
    {"DEL", "/a\x7f", std::nullopt},
    {"space is no control byte", "/a b", origin("/a b")},

    // Asterisk.
    {"asterisk", "*",
     with(Parts{},
          [](Parts &p) {
              // Only a lone "*" has this form, and its path is "*" as well. In authority mode the
              // same character is an ordinary host.
              p.form = TargetForm::asterisk;
              p.path = "*";
          })},
    {"asterisk with more", "*x", std::nullopt},

    // Absolute form.
    {"absolute", "http://h/a", absolute("http", "h", "/a")},
    {"scheme lower-cased, host kept", "HTTP://H/x", absolute("http", "H", "/x")},
    {"scheme of letters and marks", "a+b.c-9://h/", absolute("a+b.c-9", "h", "/")},
    {"no path", "http://h", absolute("http", "h", "")},
    {"query without path", "http://h?q", with(absolute("http", "h", ""), [](Parts &p) { p.rawQuery = "q"; })},
    {"empty authority", "http:///x", absolute("http", "", "/x")},
    {"path without authority", "http:/x", with(absolute("http", "", "/x"), [](Parts &p) { p.hasAuthority = false; })},
    {"port", "http://h:8080/", absolute("http", "h:8080", "/")},
    {"empty port", "http://h:/", absolute("http", "h:", "/")},
    {"bad port", "http://h:8a/", std::nullopt},
    {"only the last colon is the port", "http://a:b:80/", absolute("http", "a:b:80", "/")},
    {"text after the last colon must be digits", "http://a:80:b/", std::nullopt},
    {"user and password", "http://u:p@h/",
     with(absolute("http", "h", "/"),
          [](Parts &p) {
              p.user = "u";
              p.password = "p";
          })},
    {"user only", "http://u@h/", with(absolute("http", "h", "/"), [](Parts &p) { p.user = "u"; })},
    {"empty password", "http://u:@h/",
     with(absolute("http", "h", "/"),
          [](Parts &p) {
              // The colon alone makes a password, here an empty one; "u@h" in the row above has
              // none.
              p.user = "u";
              p.password = "";
          })},
    {"password keeps later colons", "http://u:p:q@h/",
     with(absolute("http", "h", "/"),
          [](Parts &p) {
              // The first colon splits the userinfo, so "u:p:q" gives the user "u" and the
              // password "p:q".
              p.user = "u";
              p.password = "p:q";
          })},
    {"last at sign ends the userinfo", "http://a@b@h/",
     with(absolute("http", "h", "/"), [](Parts &p) { p.user = "a@b"; })},
    {"userinfo decoded", "http://u%41:p%3A%00@h/",
     with(absolute("http", "h", "/"),
          [](Parts &p) {
              // The s suffix keeps the trailing NUL in the expected password; a plain literal
              // would lose it.
              p.user = "uA";
              p.password = "p:\0"s;
          })},
    {"userinfo with a bad escape", "http://u%zz@h/", std::nullopt},
    {"userinfo with a space", "http://u v@h/", std::nullopt},
    {"userinfo with a bracket", "http://u[@h/", std::nullopt},
    {"empty userinfo", "http://@h/", with(absolute("http", "h", "/"), [](Parts &p) { p.user = ""; })},
    {"host marks", "http://a-._~!$&'()*+,;=\"<>b/", absolute("http", "a-._~!$&'()*+,;=\"<>b", "/")},
    {"host with a brace", "http://h{/", std::nullopt},
    {"host with a backslash", "http://h\\/", std::nullopt},
    {"unescaped high byte in the host", "http://h\xc3\xa9/", absolute("http", "h\xc3\xa9", "/")},
    {"escaped high byte in the host", "http://h%C3%A9/", absolute("http", "h\xc3\xa9", "/")},
    {"escaped ASCII in the host", "http://h%41/", std::nullopt},
    {"escaped percent in the host", "http://h%25/", absolute("http", "h%", "/")},
    {"bad escape in the host", "http://h%x/", std::nullopt},
    {"path after the host is decoded", "http://h/a%2Fb?c",
     with(absolute("http", "h", "/a/b"), [](Parts &p) { p.rawQuery = "c"; })},

    // Bracketed hosts and zones.
    {"IPv6 literal with port", "http://[::1]:8080/x", absolute("http", "[::1]:8080", "/x")},
    {"IPv6 literal with empty port", "http://[::1]:/x", absolute("http", "[::1]:", "/x")},
    {"no closing bracket", "http://[::1/x", std::nullopt},
    {"text after the bracket", "http://[::1]x/", std::nullopt},
    {"the last bracket closes", "http://[a]b]/", absolute("http", "[a]b]", "/")},
    {"zone", "http://[fe80::1%25en0]/", absolute("http", "[fe80::1%en0]", "/")},
    {"zone with an escaped space and mark", "http://[fe80::1%25a%20b%2D%25]:80/",
     absolute("http", "[fe80::1%a b-%]:80", "/")},
    {"zone escape of a slash", "http://[fe80::1%25en%2F]/", std::nullopt},
    {"zone escape of a high byte", "http://[fe80::1%25%C3%A9]/", std::nullopt},
    {"zone with an unescaped brace", "http://[fe80::1%25a{]/", std::nullopt},
    {"zone with an unescaped high byte", "http://[fe80::1%25\xc3\xa9]/", absolute("http", "[fe80::1%\xc3\xa9]", "/")},
    {"escaped ASCII before the zone", "http://[fe%3A80%25x]/", std::nullopt},
    {"high escape before the zone", "http://[%C3%25x]/", absolute("http", "[\xc3%x]", "/")},

    // Opaque form.
    {"opaque", "mailto:x",
     with(Parts{},
          [](Parts &p) {
              // No slash follows the scheme's colon, so the rest is opaque text and the path stays
              // empty.
              p.form = TargetForm::opaque;
              p.scheme = "mailto";
              p.opaque = "x";
          })},
    {"opaque with a query", "Mailto:x%zz?y",
     with(Parts{},
          [](Parts &p) {
              p.form = TargetForm::opaque;
              p.scheme = "mailto";
              // Opaque text is not decoded, so the "%zz" that would fail in a path passes here.
              // The "?" still splits off a query, and the scheme is still lower-cased.
              p.opaque = "x%zz";
              p.rawQuery = "y";
          })},
    {"empty opaque", "http:",
     with(Parts{},
          [](Parts &p) {
              // Nothing follows the colon, and the opaque part stays empty rather than making the
              // target fail.
              p.form = TargetForm::opaque;
              p.scheme = "http";
          })},
    {"one-letter scheme", "h:ttp",
     with(Parts{},
          [](Parts &p) {
              p.form = TargetForm::opaque;
              p.scheme = "h";
              p.opaque = "ttp";
          })},

    // CONNECT authority form.
    {"host and port", "h:443", with(absolute("", "h:443", ""), [](Parts &p) { p.form = TargetForm::authority; }),
     TargetMode::authority},
    {"with path and query", "h:443/a%41?b",
     with(absolute("", "h:443", "/aA"),
          [](Parts &p) {
              p.form = TargetForm::authority;
              p.rawQuery = "b";
          }),
     TargetMode::authority},
    {"with userinfo", "u@h:1",
     with(absolute("", "h:1", ""),
          [](Parts &p) {
              p.form = TargetForm::authority;
              p.user = "u";
          }),
     TargetMode::authority},
    {"empty", "", with(absolute("", "", ""), [](Parts &p) { p.form = TargetForm::authority; }), TargetMode::authority},
    {"asterisk is a host", "*", with(absolute("", "*", ""), [](Parts &p) { p.form = TargetForm::authority; }),
     TargetMode::authority},
    {"bad port", "h:x", std::nullopt, TargetMode::authority},
    {"control byte", "h\t:1", std::nullopt, TargetMode::authority},
    {"a scheme is just a host name", "http://h",
     with(absolute("", "http:", "//h"), [](Parts &p) { p.form = TargetForm::authority; }), TargetMode::authority},
};

TEST(ParseTarget, SplitsAndDecodesEachForm) {
    for (const TargetCase &c : kTargetCases) {
        SCOPED_TRACE(c.name);
        // A fresh Request for each row, so no part can come from the row before.
        Request request;
        const bool ok = parseTarget(c.target, c.mode, request);
        // Must be an ASSERT: the comparison below dereferences the expected parts, which a row for
        // a failing target does not have. It also ends the test at the first row with the wrong
        // outcome.
        ASSERT_EQ(ok, c.expected.has_value()) << describe(partsOf(request));
        if (ok) {
            EXPECT_TRUE(partsOf(request) == *c.expected) << describe(partsOf(request));
        }
    }
}

// The bytes after a target that may be read as well (those of the rest of a request line) hold
// every byte that would end a path or need decoding: none of them counts.
TEST(ParseTarget, LooksAtNoReadableByteAfterTheTarget) {
    // The length includes the leading slash, so 1 is the bare "/".
    for (std::size_t length = 1; length <= 40; ++length) {
        for (const char after : {'?', '%', '\r', ' '}) {
            const std::string target = "/" + std::string(length - 1, 'a');
            const std::string line = target + std::string(20, after);
            SCOPED_TRACE(length);
            Request request;
            // The view ends with the target while line.size() counts the readable bytes from its
            // start: for length 5 that is a target of 5 bytes with 25 readable. Taking in a "?"
            // would add a query, and a "%" or "\r" would make the parse fail.
            ASSERT_TRUE(parseTarget(std::string_view(line).substr(0, target.size()), line.size(), TargetMode::request,
                                    request));
            EXPECT_TRUE(partsOf(request) == origin(target)) << describe(partsOf(request));
        }
    }
}

// A mark that ends the path or needs a closer look ("?", "%", a control byte) counts wherever it
// stands: in the first window, in a later one, in the overlap of the last, and with later marks
// after it (an escape after the query stays undecoded, one before it is decoded).
TEST(ParseTarget, FindsEachMarkAtEveryPlaceOfTheTarget) {
    for (std::size_t length = 2; length <= 40; ++length) {
        // Starts at 1 because offset 0 must stay a slash for the target to be in origin form.
        for (std::size_t at = 1; at < length; ++at) {
            SCOPED_TRACE(testing::Message() << "length " << length << ", mark at " << at);
            const std::string plain = "/" + std::string(length - 1, 'a');
            std::string line; // the target and the rest of its request line, which the views point into
            // Each call overwrites the line, so the views of the parse before it are no longer
            // valid; every result has to be compared before the next call.
            const auto parse = [&line](const std::string &target, Request &request) {
                line = target + " HTTP/1.1\r\n";
                return parseTarget(std::string_view(line).substr(0, target.size()), line.size(), TargetMode::request,
                                   request);
            };
            // Shared by the five parses below, so each successful one must also replace what the
            // earlier ones left, such as the query.
            Request request;
            std::string target = plain;
            // Replaces a byte: length 4 with the mark at 2 gives "/a?a", hence the path "/a" and
            // the query "a".
            target[at] = '?';
            ASSERT_TRUE(parse(target, request));
            EXPECT_TRUE(partsOf(request) == origin(plain.substr(0, at), plain.substr(at + 1)))
                << describe(partsOf(request));

            target = plain;
            target[at] = '\x01';
            EXPECT_FALSE(parse(target, request));

            // Inserts instead of replacing: the same length and place give "/a?%zzaa", which is
            // accepted with the query "%zzaa".
            target = plain.substr(0, at) + "?%zz" + plain.substr(at);
            ASSERT_TRUE(parse(target, request));
            EXPECT_TRUE(partsOf(request) == origin(plain.substr(0, at), "%zz" + plain.substr(at)))
                << describe(partsOf(request));

            // Gives "/a%41aa?q", so the path is "/aAaa": the text on both sides of the escape must
            // survive decoding, and the "?" after it must still be found.
            target = plain.substr(0, at) + "%41" + plain.substr(at) + "?q";
            ASSERT_TRUE(parse(target, request));
            EXPECT_TRUE(partsOf(request) == origin(plain.substr(0, at) + "A" + plain.substr(at), "q"))
                << describe(partsOf(request));

            // At least one "a" follows the "g", so the escape has two characters and fails for its
            // digit, not for being cut short.
            target = plain.substr(0, at) + "%g" + plain.substr(at);
            EXPECT_FALSE(parse(target, request));
        }
    }
}

TEST(ParseTarget, KeepsPartsThatNeedNoDecodingAsViewsOfTheTarget) {
    // No part of this target needs changing: the scheme is already lower-case and there is no
    // escape. A part that did need it could not be a view of this text.
    const std::string target = "http://u:p@h:1/a?q";
    Request request;
    ASSERT_TRUE(parseTarget(target, TargetMode::request, request));
    // Checks both ends, so a view that starts in the target but runs past it fails too.
    const auto inside = [&](std::string_view v) {
        return v.data() >= target.data() && v.data() + v.size() <= target.data() + target.size();
    };
    EXPECT_TRUE(inside(request.scheme));
    EXPECT_TRUE(inside(request.user));
    EXPECT_TRUE(inside(request.password));
    EXPECT_TRUE(inside(request.targetHost));
    EXPECT_TRUE(inside(request.path));
    // The dereference relies on the "?q" in the target, which makes the query present.
    EXPECT_TRUE(inside(*request.rawQuery));
}

TEST(ParseTarget, ReusesItsStorageAcrossTargetsOfAnyLength) {
    Request request;
    // Here the scheme, user, host and path all differ from the target's own text, so none of them
    // can be a plain view of it. The decoded path has 502 bytes, against 2 for the short target.
    const std::string longTarget = "HTTP://%41%42@h%C3%A9/" + std::string(500, 'x') + "%2F";
    const std::string shortTarget = "/%41";
    // Alternating short and long makes the decoded parts grow, shrink and grow again in one
    // Request. Text left over from a long path would show up behind "/A".
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(parseTarget(shortTarget, TargetMode::request, request));
        EXPECT_EQ(request.path, "/A");
        ASSERT_TRUE(parseTarget(longTarget, TargetMode::request, request));
        EXPECT_EQ(request.scheme, "http");
        EXPECT_EQ(request.user, "AB");
        EXPECT_EQ(request.targetHost, "h\xc3\xa9");
        EXPECT_EQ(request.path, "/" + std::string(500, 'x') + "/");
    }
}

TEST(ParseTarget, ClearsThePartsOfThePreviousTarget) {
    Request request;
    ASSERT_TRUE(parseTarget("http://u:p@h/a?q", TargetMode::request, request));
    // The first target set every part except the opaque one. Equality with origin("/b") then needs
    // the scheme, user, password, host and query gone and both the form and hasAuthority back at
    // their defaults.
    ASSERT_TRUE(parseTarget("/b", TargetMode::request, request));
    EXPECT_TRUE(partsOf(request) == origin("/b")) << describe(partsOf(request));
}

} // namespace
} // namespace greeter::http1
