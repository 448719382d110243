// Dispatch into a real response: each case is answered as the connection answers it (the reply
// committed and written with the Date "DATE"), and the reply is read back from its bytes.
#include "http1/outgoing_reply.h"
#include "routing/dispatch.h"
#include "routing/request_of.h"
#include "routing/route_table.h"
#include "support/allocation_counter.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace greeter::routing {
namespace {

using namespace http1;
using testing::requestOf;
using testing::RequestParts;

using Fields = std::vector<std::pair<std::string, std::string>>;

// The table's handler: it writes what it was called for, so a case sees that it ran, and with
// which request.
void routedHandler(ResponseWriter &response, const Request &request) {
    text::ByteBuffer &body = response.scratch();
    // The same buffer serves case after case, so it may still hold the bytes of an earlier body;
    // without the clear they would come out in front of "routed ".
    body.clear();
    body.append("routed ");
    // The path is echoed just as the handler received it, so a case can tell an untouched
    // "/a/../b" from a cleaned "/b".
    body.append(request.path);
    (void)response.write(body.view());
}

// A routed case needs only the first two members, because check returns before it looks at the
// others. The defaults let an initializer stop early.
struct Expected {
    DispatchKind kind;
    bool routed = false; // the handler ran: status 200, no field, its body
    int status = 0;      // built-in replies only
    Fields fields{};     // the fields the reply sets, in any order
    std::string body{};
    bool closes = false; // the reply ends its connection
};

Expected routed() {
    return {DispatchKind::answered, true};
}

// The defaults give the HEAD form: Location and Content-Type with an empty body. GET passes a body
// as well, and the other methods turn the Content-Type off.
Expected redirect(std::string location, std::string body = {}, bool withContentType = true) {
    Fields fields = {{"Location", std::move(location)}};
    if (withContentType)
        fields.emplace_back("Content-Type", "text/html; charset=utf-8");
    return {DispatchKind::answered, false, 301, std::move(fields), std::move(body)};
}

// The caller passes the href already escaped, so the tables spell out the escaping they expect
// instead of computing it with the code under test. For "/b?x=1" the body is 9 + 6 + 26 = 41
// bytes: the opening up to the quote, the href, and the rest with its two newlines.
std::string anchor(std::string_view escapedHref) {
    return "<a href=\"" + std::string(escapedHref) + "\">Moved Permanently</a>.\n\n";
}

// The empty body is also compared with the bytes written into the response, so a HEAD redirect
// must not write a body at all; having it dropped on the way out would not be enough.
Expected headRedirect(std::string location) {
    return redirect(std::move(location));
}
Expected bareRedirect(std::string location) {
    return redirect(std::move(location), {}, false);
}

// The fields may stand in any order here, since check sorts a copy before comparing. The newline
// belongs to the body, which makes it 19 bytes.
const Expected kNotFound = {DispatchKind::answered,
                            false,
                            404,
                            {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                            "404 page not found\n"};
// The kind differs from the other built-in replies because dispatch only reports this request;
// answerOptionsAsterisk writes the reply described here. Content-Length is listed because the
// reply sets it itself, ahead of Date.
const Expected kOptionsReply = {DispatchKind::optionsAsterisk, false, 200, {{"Content-Length", "0"}}, ""};
// Used with requests at 1.0, where the reply names no Connection field. closes stays false because
// check already expects the connection to end below HTTP/1.1.
const Expected kAsterisk400 = {DispatchKind::answered, false, 400, {}, ""};
const Expected kAsterisk400Close = {DispatchKind::answered, false, 400, {{"Connection", "close"}}, "", true};

// The target as sent and the decoded path are given side by side, and nothing derives one from the
// other. A new case must keep them in step by hand: the target "/%2e%2e/" goes with the path
// "/../".
struct DispatchCase {
    const char *name;
    RequestParts request;
    Expected expected;
};

// A reply as read back from its bytes.
struct Answer {
    DispatchKind kind;
    int status = 0;
    Fields fields;           // the lines before Date: the ones the reply set, sorted by name
    std::string body;        // as sent (none for HEAD)
    // Counted apart from body because the two differ for HEAD: a routed HEAD request writes its
    // whole body into the response, yet none of it shows up in the bytes sent.
    std::size_t written = 0; // body bytes written into the response
    bool closes = false;
};

// What answers a request, dispatched into response with the buffers given, as the connection
// does it: OPTIONS * gets its reply after dispatch (its body, here, was within the limit unless
// optionsBodyTooLong).
Answer answer(const Request &request, OutgoingReply &response, text::ByteBuffer &scratch,
              RedirectScratch &redirectScratch, bool optionsBodyTooLong = false) {
    Answer a;
    // The response still holds the reply to the request before, so it is reset before dispatch
    // writes to it.
    response.reset(request, false, scratch);
    a.kind = dispatch(request, response, redirectScratch);
    // Dispatch leaves OPTIONS * unanswered because the reply depends on how long the body turned
    // out to be. Writing it here, before finishHandler, takes it through the same closing steps as
    // any other reply.
    if (a.kind == DispatchKind::optionsAsterisk)
        answerOptionsAsterisk(response, optionsBodyTooLong);
    response.finishHandler();
    EXPECT_FALSE(response.commit()) << "no request here declares a body";
    text::ByteBuffer emitted;
    // A fixed text in place of a real date keeps the emitted bytes the same on every run.
    response.emit("DATE", emitted);
    const std::string out(emitted.view());
    a.written = response.bodySize();
    a.closes = response.ending().closes();

    // The parsing below needs both checks: offsets are computed from headEnd, and the status is
    // read from bytes 9 to 11, so 12 bytes is the least that holds it.
    const std::size_t headEnd = out.find("\r\n\r\n");
    if (headEnd == std::string::npos || out.size() < 12) {
        ADD_FAILURE() << "no head in " << out;
        // The answer goes back with status 0 and no fields, so the caller's comparisons fail as
        // well, without any parsing of a broken reply.
        return a;
    }
    // In "HTTP/1.1 200" the version and its space take 9 bytes, and the three digits follow.
    a.status = std::stoi(out.substr(9, 3));
    a.body = out.substr(headEnd + 4);
    // The walk starts after the status line. The last field line ends at headEnd itself, so the
    // step past its line break puts line at headEnd + 2 and ends the loop. A head with no fields
    // starts there and never enters it.
    for (std::size_t line = out.find("\r\n") + 2; line < headEnd;) {
        const std::size_t end = out.find("\r\n", line);
        const std::string text = out.substr(line, end - line);
        if (text.starts_with("Date: "))
            break; // the added fields begin
        const std::size_t colon = text.find(": ");
        a.fields.emplace_back(text.substr(0, colon), text.substr(colon + 2));
        line = end + 2;
    }
    return a;
}

class Dispatch : public ::testing::Test {
protected:
    // GoogleTest runs this before each test. The one route at "/" is expected to take every routed
    // path in the tables, such as "/world" and "/a/b/".
    void SetUp() override { handle("/", routedHandler); }

    // One response and one pair of buffers for all the cases of a table, as on one connection.
    void check(const DispatchCase &c) {
        SCOPED_TRACE(c.name);
        const Request request = requestOf(c.request);
        const Answer a = answer(request, response_, scratch_, redirect_);
        // A failed ASSERT leaves only this function, so the loop that called it still goes on to
        // the next case. The other comparisons would say little once the kind is wrong.
        ASSERT_EQ(a.kind, c.expected.kind);
        if (c.expected.routed) {
            EXPECT_EQ(a.status, 200);
            // The handler sets no field, so nothing may stand before Date. A field left over from
            // an earlier reply would show up here.
            EXPECT_TRUE(a.fields.empty());
            const std::string body = "routed " + std::string(request.path);
            // This holds for HEAD too: the handler writes the same body whatever the method, and
            // only the sent bytes, compared below, leave it out.
            EXPECT_EQ(a.written, body.size());
            if (request.method != "HEAD") {
                EXPECT_EQ(a.body, body);
            }
            // The handler never asks to close, so the version alone decides.
            EXPECT_EQ(a.closes, !request.atLeast11());
            return;
        }
        EXPECT_EQ(a.status, c.expected.status);
        Fields expectedFields = c.expected.fields;
        // Only the expected fields are sorted. Those of the answer stay in the order they were
        // emitted, so the comparison also requires the reply to send its fields sorted by name.
        std::sort(expectedFields.begin(), expectedFields.end());
        EXPECT_EQ(a.fields, expectedFields);
        EXPECT_EQ(a.written, c.expected.body.size());
        EXPECT_EQ(a.body, c.expected.body);
        // Below HTTP/1.1 without keep-alive the connection closes whatever the reply.
        EXPECT_EQ(a.closes, c.expected.closes || !request.atLeast11());
    }

    // GoogleTest builds a new fixture for each test, so these three are shared by the cases of one
    // table but start out fresh in the next test.
    OutgoingReply response_;
    text::ByteBuffer scratch_;
    RedirectScratch redirect_;
};

// Location is expected to come from the decoded path, cleaned and then encoded again.
// "/a/../%3F%23!" decodes to "/a/../?#!", cleans to "/?#!" and goes out as "/%3F%23%21", where
// even the "!" is now encoded. The query is never decoded: "%zz" stays as it is, and a query that
// is present but empty keeps its "?".
TEST_F(Dispatch, RedirectsOriginFormPathsThatAreNotCanonical) {
    const DispatchCase cases[] = {
        {"parent segment", {.target = "/a/../b", .path = "/a/../b"}, redirect("/b", anchor("/b"))},
        {"example with query: 41-byte body",
         {.target = "/a/../b?x=1", .path = "/a/../b", .rawQuery = "x=1"},
         redirect("/b?x=1", anchor("/b?x=1"))},
        {"leading double slash", {.target = "//x", .path = "//x"}, redirect("/x", anchor("/x"))},
        {"trailing double slash", {.target = "/x//", .path = "/x//"}, redirect("/x/", anchor("/x/"))},
        {"encoded dot-dot", {.target = "/%2e%2e/", .path = "/../"}, redirect("/", anchor("/"))},
        {"encoded dot and empty query",
         {.target = "/a/%2e/b?", .path = "/a/./b", .rawQuery = ""},
         redirect("/a/b?", anchor("/a/b?"))},
        {"encoded slashes", {.target = "/a%2F..%2Fb", .path = "/a/../b"}, redirect("/b", anchor("/b"))},
        {"space is encoded again", {.target = "/a/../%20", .path = "/a/../ "}, redirect("/%20", anchor("/%20"))},
        {"query is not decoded",
         {.target = "/a/../b?q=%zz", .path = "/a/../b", .rawQuery = "q=%zz"},
         redirect("/b?q=%zz", anchor("/b?q=%zz"))},
        {"slash dot", {.target = "/.", .path = "/."}, redirect("/", anchor("/"))},
        {"segment and dot-dot", {.target = "/a/..", .path = "/a/.."}, redirect("/", anchor("/"))},
        {"unescaped byte 0x80 and more: encoded upper-case first",
         {.target = "/a/../\xC3\xA9", .path = "/a/../\xC3\xA9"},
         redirect("/%C3%A9", anchor("/%C3%A9"))},
        {"byte 0x80 and more in the query: lower-case in Location, raw in body",
         {.target = "/a/../b?q=\xC3\xA9", .path = "/a/../b", .rawQuery = "q=\xC3\xA9"},
         redirect("/b?q=%c3%a9", anchor("/b?q=\xC3\xA9"))},
        {"decoded ? # and ! are encoded",
         {.target = "/a/../%3F%23!", .path = "/a/../?#!"},
         redirect("/%3F%23%21", anchor("/%3F%23%21"))},
        {"the five characters are escaped in the body",
         {.target = "/a/../b?a=1&b='<\">", .path = "/a/../b", .rawQuery = "a=1&b='<\">"},
         redirect("/b?a=1&b='<\">", anchor("/b?a=1&amp;b=&#39;&lt;&#34;&gt;"))},
        {"ampersand of the path is escaped in the body",
         {.target = "//a&b", .path = "//a&b"},
         redirect("/a&b", anchor("/a&amp;b"))},
        {"version 1.0 without Host",
         {.target = "/a/../b",
          .versionText = "HTTP/1.0",
          .minor = 0,
          .hostField = std::nullopt,
          .host = "",
          .path = "/a/../b"},
         redirect("/b", anchor("/b"))},
    };
    for (const DispatchCase &c : cases)
        check(c);
}

// There are three shapes of reply: GET gets both fields and a body, HEAD the same fields without
// the body, and any other method just Location. Method names are compared with their case, so
// "get" falls in the last group.
TEST_F(Dispatch, RedirectContentDependsOnTheMethod) {
    const DispatchCase cases[] = {
        {"HEAD: Location and Content-Type, no body",
         {.method = "HEAD", .target = "/a/../b", .path = "/a/../b"},
         headRedirect("/b")},
        {"POST: Location only", {.method = "POST", .target = "/a/../b", .path = "/a/../b"}, bareRedirect("/b")},
        {"OPTIONS with a path: Location only",
         {.method = "OPTIONS", .target = "/a/../b", .path = "/a/../b"},
         bareRedirect("/b")},
        {"made-up method: Location only",
         {.method = "BREW", .target = "/a/../b", .path = "/a/../b"},
         bareRedirect("/b")},
        {"lower-case get is another method",
         {.method = "get", .target = "/a/../b", .path = "/a/../b"},
         bareRedirect("/b")},
    };
    for (const DispatchCase &c : cases)
        check(c);
}

// An absolute target keeps its scheme, userinfo and host, and only its path is cleaned; an empty
// path counts as not canonical and becomes "/". The parts are held decoded and must be encoded
// again: the password "p@ss" returns as "p%40ss", and the zone in "[fe80::1%en0]" as "%25en0". An
// opaque target has no path to clean and is sent back as itself.
TEST_F(Dispatch, RedirectsAbsoluteAndOpaqueTargets) {
    const DispatchCase cases[] = {
        {"absolute form",
         {.target = "http://h/a/../b", .scheme = "http", .path = "/a/../b"},
         redirect("http://h/b", anchor("http://h/b"))},
        {"absolute form without path",
         {.target = "http://h", .scheme = "http", .path = ""},
         redirect("http://h/", anchor("http://h/"))},
        {"absolute form with query",
         {.target = "http://h/a/../b?q=1", .scheme = "http", .path = "/a/../b", .rawQuery = "q=1"},
         redirect("http://h/b?q=1", anchor("http://h/b?q=1"))},
        {"userinfo with password",
         {.target = "http://us%20er:p%40ss@h/a/../b",
          .scheme = "http",
          .hasUserinfo = true,
          .user = "us er",
          .hasPassword = true,
          .password = "p@ss",
          .path = "/a/../b"},
         redirect("http://us%20er:p%40ss@h/b", anchor("http://us%20er:p%40ss@h/b"))},
        {"user name only",
         {.target = "http://u@h//x", .scheme = "http", .hasUserinfo = true, .user = "u", .path = "//x"},
         redirect("http://u@h/x", anchor("http://u@h/x"))},
        {"bracketed host with port",
         {.target = "http://[::1]:8080/a/..", .scheme = "http", .host = "[::1]:8080", .path = "/a/.."},
         redirect("http://[::1]:8080/", anchor("http://[::1]:8080/"))},
        {"bracketed host with zone",
         {.target = "http://[fe80::1%25en0]//x", .scheme = "http", .host = "[fe80::1%en0]", .path = "//x"},
         redirect("http://[fe80::1%25en0]/x", anchor("http://[fe80::1%25en0]/x"))},
        {"HEAD of absolute form",
         {.method = "HEAD", .target = "http://h", .scheme = "http", .path = ""},
         headRedirect("http://h/")},
        {"opaque part, GET",
         {.target = "mailto:x", .scheme = "mailto", .opaque = "x", .path = ""},
         redirect("mailto:x", anchor("mailto:x"))},
        {"opaque part, HEAD",
         {.method = "HEAD", .target = "mailto:x", .scheme = "mailto", .opaque = "x", .path = ""},
         headRedirect("mailto:x")},
        {"opaque part, POST",
         {.method = "POST", .target = "mailto:x", .scheme = "mailto", .opaque = "x", .path = ""},
         bareRedirect("mailto:x")},
        {"opaque part, version 1.0",
         {.target = "mailto:x",
          .versionText = "HTTP/1.0",
          .minor = 0,
          .hostField = std::nullopt,
          .scheme = "mailto",
          .host = "",
          .opaque = "x",
          .path = ""},
         redirect("mailto:x", anchor("mailto:x"))},
        {"opaque part with query",
         {.target = "mailto:x?s=a&b", .scheme = "mailto", .opaque = "x", .path = "", .rawQuery = "s=a&b"},
         redirect("mailto:x?s=a&b", anchor("mailto:x?s=a&amp;b"))},
    };
    for (const DispatchCase &c : cases)
        check(c);
}

// Only the exact method OPTIONS gets the 200; every other method gets a 400, even CONNECT, whose
// own rules would otherwise give a 404 or a handler. The 400 carries "Connection: close" from
// HTTP/1.1 upwards, which includes the 2.0 of the preface.
TEST_F(Dispatch, AnswersAsteriskTargetsItself) {
    const DispatchCase cases[] = {
        {"OPTIONS * at 1.1", {.method = "OPTIONS", .target = "*", .path = "*"}, kOptionsReply},
        {"OPTIONS * at 1.0",
         {.method = "OPTIONS",
          .target = "*",
          .versionText = "HTTP/1.0",
          .minor = 0,
          .hostField = std::nullopt,
          .host = "",
          .path = "*"},
         kOptionsReply},
        {"GET * at 1.0",
         {.target = "*", .versionText = "HTTP/1.0", .minor = 0, .hostField = std::nullopt, .host = "", .path = "*"},
         kAsterisk400},
        {"GET * at 1.1 closes", {.target = "*", .path = "*"}, kAsterisk400Close},
        {"GET * at 1.5 closes", {.target = "*", .versionText = "HTTP/1.5", .minor = 5, .path = "*"}, kAsterisk400Close},
        {"HTTP/2 preface closes",
         {.method = "PRI",
          .target = "*",
          .versionText = "HTTP/2.0",
          .major = 2,
          .minor = 0,
          .hostField = std::nullopt,
          .host = "",
          .path = "*"},
         kAsterisk400Close},
        {"lower-case options is another method", {.method = "options", .target = "*", .path = "*"}, kAsterisk400Close},
        {"HEAD *", {.method = "HEAD", .target = "*", .path = "*"}, kAsterisk400Close},
        {"CONNECT * is an asterisk target first", {.method = "CONNECT", .target = "*", .path = "*"}, kAsterisk400Close},
    };
    for (const DispatchCase &c : cases)
        check(c);
}

// CONNECT skips the cleaning step, so "//x" reaches the handler where a GET would be redirected to
// "/x". An empty path is not turned into "/" either; it matches no route, and so gives the 404.
TEST_F(Dispatch, RoutesConnectByItsPathAsDecoded) {
    const DispatchCase cases[] = {
        {"authority form without Host: 404",
         {.method = "CONNECT", .target = "h:443", .hostField = std::nullopt, .host = "h:443", .path = ""},
         kNotFound},
        {"authority form at 1.0: 404",
         {.method = "CONNECT",
          .target = "h:443",
          .versionText = "HTTP/1.0",
          .minor = 0,
          .hostField = std::nullopt,
          .host = "h:443",
          .path = ""},
         kNotFound},
        {"path with dot-dot reaches the handler unchanged",
         {.method = "CONNECT", .target = "/a/../b", .path = "/a/../b"},
         routed()},
        {"double slash is not redirected", {.method = "CONNECT", .target = "//x", .path = "//x"}, routed()},
    };
    for (const DispatchCase &c : cases)
        check(c);
}

// The choice between handler and redirect rests on the decoded path alone. The dots of "/a?../.."
// are in the query, and the "%2F" of "/a%2Fb" has already become a plain slash, so neither causes
// a redirect.
TEST_F(Dispatch, SendsCanonicalPathsToTheHandlerWhateverTheMethod) {
    const DispatchCase cases[] = {
        {"root", {.target = "/", .path = "/"}, routed()},
        {"plain path", {.target = "/world", .path = "/world"}, routed()},
        {"encoded slash decodes to a canonical path", {.target = "/a%2Fb", .path = "/a/b"}, routed()},
        {"trailing slash is kept", {.target = "/a/b/", .path = "/a/b/"}, routed()},
        {"hash belongs to the path", {.target = "/a#b", .path = "/a#b"}, routed()},
        {"query does not matter", {.target = "/a?../..", .path = "/a", .rawQuery = "../.."}, routed()},
        {"absolute form with canonical path", {.target = "HTTP://h/x", .scheme = "http", .path = "/x"}, routed()},
        {"HEAD", {.method = "HEAD", .target = "/x", .path = "/x"}, routed()},
        {"DELETE", {.method = "DELETE", .target = "/x", .path = "/x"}, routed()},
        {"PUT", {.method = "PUT", .target = "/x", .path = "/x"}, routed()},
        {"made-up method", {.method = "BREW", .target = "/x", .path = "/x"}, routed()},
        {"OPTIONS with a path", {.method = "OPTIONS", .target = "/x", .path = "/x"}, routed()},
    };
    for (const DispatchCase &c : cases)
        check(c);
}

// The order of the entries is the test: a long body comes before a reply with none, a reply with
// fields before one without, and a closing reply before one that stays open. Moving an entry can
// take away what its neighbour proves.
TEST_F(Dispatch, ReusedReplyCarriesNothingOverFromTheRequestBefore) {
    // One record through a sequence of requests, as on one connection.
    const DispatchCase sequence[] = {
        {"GET redirect with body",
         {.target = "/a/../bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", .path = "/a/../bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
         redirect("/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", anchor("/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"))},
        {"HEAD redirect has no body", {.method = "HEAD", .target = "//c", .path = "//c"}, headRedirect("/c")},
        {"asterisk 400 has no fields",
         {.target = "*", .versionText = "HTTP/1.0", .minor = 0, .path = "*"},
         kAsterisk400},
        {"404 after a closing 400", {.method = "CONNECT", .target = "h:1", .path = ""}, kNotFound},
        {"asterisk 400 that closes", {.target = "*", .path = "*"}, kAsterisk400Close},
        {"handler after a closing 400 starts a fresh reply", {.target = "/x", .path = "/x"}, routed()},
        {"POST redirect has only Location", {.method = "POST", .target = "/./d", .path = "/./d"}, bareRedirect("/d")},
        {"OPTIONS does not close", {.method = "OPTIONS", .target = "*", .path = "*"}, kOptionsReply},
        {"GET redirect again", {.target = "/e/..", .path = "/e/.."}, redirect("/", anchor("/"))},
    };
    for (const DispatchCase &c : sequence)
        check(c);
}

// A redirect builds its parts in its redirect scratch, and its reply in the response: once they
// have grown, another redirect allocates nothing.
TEST_F(Dispatch, RedirectAllocatesNothingOnceItsBuffersHaveGrown) {
    // The first request needs more room than the second in both path and query, and its bytes of
    // 0x80 and more grow further when encoded. The second should therefore fit in storage the
    // first left behind.
    const Request first = requestOf({.target = "/a/../bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb?q=\xC3\xA9",
                                     .path = "/a/../bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
                                     .rawQuery = "q=\xC3\xA9"});
    const Request second = requestOf({.target = "//c", .path = "//c"});
    for (const Request *request : {&first, &second}) {
        // The reset stays outside the two counter readings, so only what dispatch itself allocates
        // is counted. The expectations also wait until the second reading is done.
        response_.reset(*request, false, scratch_);
        const long before = allocationCount.load();
        const DispatchKind kind = dispatch(*request, response_, redirect_);
        const long allocated = allocationCount.load() - before;
        EXPECT_EQ(kind, DispatchKind::answered);
        // The first redirect may allocate, since that is when the buffers grow.
        if (request == &second) {
            EXPECT_EQ(allocated, 0);
        }
    }
    // The same short redirect is run once more and read back in full, to show that reused buffers
    // do not leave bytes of the long one in the reply.
    const Answer again = answer(second, response_, scratch_, redirect_);
    EXPECT_EQ(again.fields, (Fields{{"Content-Type", "text/html; charset=utf-8"}, {"Location", "/c"}}));
    EXPECT_EQ(again.body, anchor("/c"));
}

// The parts of a redirect of a long path go back once its reply holds them; the reply is whole.
TEST_F(Dispatch, ALongRedirectGivesBackItsStorage) {
    const std::string path = "/a/../" + std::string(100000, 'b');
    // The temporary request lives until this whole expression ends, and the answer holds strings
    // of its own, so nothing read below depends on it.
    const Answer a = answer(requestOf({.target = path, .path = path}), response_, scratch_, redirect_);
    EXPECT_EQ(a.status, 301);
    // "/a/../" is six bytes long, so substr(5) starts at its last slash and gives "/" followed by
    // all the b's, which is the cleaned path.
    EXPECT_EQ(a.fields, (Fields{{"Content-Type", "text/html; charset=utf-8"}, {"Location", path.substr(5)}}));
    // Capacity is compared rather than size, because a buffer that has been emptied can still hold
    // on to its storage.
    EXPECT_LE(redirect_.address.capacity(), RedirectScratch::kKeptBytes);
    EXPECT_LE(redirect_.text.capacity(), RedirectScratch::kKeptBytes);
}

TEST_F(Dispatch, OptionsReplyAfterATooLongBodyAsksToClose) {
    const Request request = requestOf({.method = "OPTIONS", .target = "*", .path = "*"});
    const Answer within = answer(request, response_, scratch_, redirect_, false);
    EXPECT_FALSE(within.closes);
    // The same request on the same response differs only in the flag, so the added Connection
    // field and the close come from that alone.
    const Answer tooLong = answer(request, response_, scratch_, redirect_, true);
    ASSERT_EQ(tooLong.kind, DispatchKind::optionsAsterisk);
    EXPECT_EQ(tooLong.status, 200);
    EXPECT_EQ(tooLong.fields, (Fields{{"Connection", "close"}, {"Content-Length", "0"}}));
    EXPECT_EQ(tooLong.written, 0u);
    EXPECT_EQ(tooLong.body, "");
    EXPECT_TRUE(tooLong.closes);
    // This pins the limit to its number, so changing the constant means changing this line too.
    EXPECT_EQ(kOptionsBodyDiscardLimit, 4096u);
}

// Records every call in order.
class RecordingWriter final : public ResponseWriter {
public:
    void setStatus(int code) override { calls.push_back("status " + std::to_string(code)); }
    // Name and value are copied into a string because a view may point into a buffer that is
    // written again before the calls are compared.
    void setHeader(std::string_view name, std::string_view value) override {
        calls.push_back("header " + std::string(name) + ": " + std::string(value));
    }
    // The result reports every byte as taken, so the caller has no short write to react to and a
    // second write in the list is one it chose to make.
    WriteResult write(std::string_view bytes) override {
        calls.push_back("write " + std::string(bytes));
        return {bytes.size()};
    }
    text::ByteBuffer &scratch() override { return scratch_; }

    std::vector<std::string> calls;

private:
    text::ByteBuffer scratch_;
};

// The writer sees a built-in reply as a handler would write it: the status, then the fields, then
// the body in one write (a body passed on in pieces would go out as several chunks). OPTIONS *
// writes nothing until its body has been discarded.
TEST_F(Dispatch, BuiltinRepliesSetStatusThenFieldsThenWriteTheBodyOnce) {
    struct Case {
        const char *name;
        RequestParts request;
        // Read only when dispatch reports OPTIONS *; for the other cases its value has no effect.
        bool closeAfterLongBody;
        std::vector<std::string> statusCall;
        // The recorded calls are sorted before the comparison but this list is not, so it has to
        // be written in sorted order: "header Connection" before "header Content-Length".
        std::vector<std::string> headerCalls; // in any order
        std::vector<std::string> writeCalls;
    };
    const Case cases[] = {
        {"GET redirect",
         {.target = "/a/../b?x=1", .path = "/a/../b", .rawQuery = "x=1"},
         false,
         {"status 301"},
         {"header Content-Type: text/html; charset=utf-8", "header Location: /b?x=1"},
         {"write <a href=\"/b?x=1\">Moved Permanently</a>.\n\n"}},
        {"HEAD redirect writes nothing",
         {.method = "HEAD", .target = "/a/../b", .path = "/a/../b"},
         false,
         {"status 301"},
         {"header Content-Type: text/html; charset=utf-8", "header Location: /b"},
         {}},
        {"asterisk 400 at 1.1", {.target = "*", .path = "*"}, false, {"status 400"}, {"header Connection: close"}, {}},
        {"CONNECT without path",
         {.method = "CONNECT", .target = "h:443", .hostField = std::nullopt, .host = "h:443", .path = ""},
         false,
         {"status 404"},
         {"header Content-Type: text/plain; charset=utf-8", "header X-Content-Type-Options: nosniff"},
         {"write 404 page not found\n"}},
        {"OPTIONS * after a long body",
         {.method = "OPTIONS", .target = "*", .path = "*"},
         true,
         {"status 200"},
         {"header Connection: close", "header Content-Length: 0"},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new writer and new scratch for each case mean the recorded list holds the calls of
        // this request alone.
        RecordingWriter writer;
        RedirectScratch redirectScratch;
        const Request request = requestOf(c.request);
        if (dispatch(request, writer, redirectScratch) == DispatchKind::optionsAsterisk) {
            EXPECT_TRUE(writer.calls.empty());
            answerOptionsAsterisk(writer, c.closeAfterLongBody);
        }

        const std::size_t headers = c.headerCalls.size();
        // The slices below rely on this count, so a mismatch must stop here before an iterator
        // runs past the end. A GET redirect makes 1 + 2 + 1 = 4 calls. This ASSERT stands in the
        // test body itself, so it ends the test and not just the case.
        ASSERT_EQ(writer.calls.size(), 1 + headers + c.writeCalls.size());
        EXPECT_EQ(writer.calls.front(), c.statusCall.front());
        // The order is checked by position: the first call must be the status, the next ones the
        // fields, and the remainder the writes. A field set after the body would land among the
        // writes and fail the last comparison.
        std::vector<std::string> headerCalls(writer.calls.begin() + 1, writer.calls.begin() + 1 + headers);
        std::sort(headerCalls.begin(), headerCalls.end());
        EXPECT_EQ(headerCalls, c.headerCalls);
        EXPECT_EQ(std::vector<std::string>(writer.calls.begin() + 1 + headers, writer.calls.end()), c.writeCalls);
    }
}

} // namespace
} // namespace greeter::routing
