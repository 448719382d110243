/*
 * Checks how dispatch() sorts a request into a call of the registered handler, a ready-made reply
 * or the answer to OPTIONS *, and how sendBuiltinReply() passes such a reply on to a
 * ResponseWriter. Tables pair the parts of a request with an Expected record, and the fixture's
 * check() builds the request, dispatches it and compares the outcome. The table tests run one
 * BuiltinReply through all their cases, so a value left behind by one request shows up as a
 * failure in a later one. The last test swaps the real writer for a recording one and compares the
 * sequence of calls.
 */
#include "routing/dispatch.h"
#include "routing/request_of.h"
#include "routing/route_table.h"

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

// Does nothing because it is never called here: check() only compares its address with the handler
// that dispatch() returned.
void routedHandler(ResponseWriter &, const Request &) {}

// Copies the fields into owned strings and sorts them by name, then value, so a comparison does
// not depend on the order in which dispatch() adds them. A field added twice stays in the list
// twice and still makes the comparison fail.
Fields sortedFieldsOf(const BuiltinReply &reply) {
    Fields fields;
    for (const ReplyField &f : reply.fields())
        fields.emplace_back(f.name, f.value);
    std::sort(fields.begin(), fields.end());
    return fields;
}

// What a case demands of dispatch(). With kind handler the remaining members are not looked at,
// since check() then requires an empty reply. With the other kinds each member is compared, so a
// default left in place is a demand too: no fields, an empty body, no closing.
struct Expected {
    DispatchKind kind;
    int status = 0;  // built-in replies only
    Fields fields{}; // in any order
    std::string body{};
    bool closes = false;
};

Expected routed() {
    return {DispatchKind::handler};
}

// The location is the exact field value, percent-encoding included, while the body is given apart
// from it because the two may differ: a query with a=1&b keeps its ampersand in Location but has
// &amp; in the body. Passing false for withContentType leaves Location as the single field.
Expected redirect(std::string location, std::string body = {}, bool withContentType = true) {
    Fields fields = {{"Location", std::move(location)}};
    if (withContentType)
        fields.emplace_back("Content-Type", "text/html; charset=utf-8");
    return {DispatchKind::builtinReply, 301, std::move(fields), std::move(body)};
}

// Does no escaping of its own, so a case has to pass the href as it must appear in HTML. The fixed
// text takes 35 bytes, so the 6 bytes of /b?x=1 give the 41-byte body named in the first table.
std::string anchor(std::string_view escapedHref) {
    return "<a href=\"" + std::string(escapedHref) + "\">Moved Permanently</a>.\n\n";
}

// Keeps the Content-Type of a GET redirect and relies on the default empty body.
Expected headRedirect(std::string location) {
    return redirect(std::move(location));
}
// For methods other than GET and HEAD: without a body there is no Content-Type either.
Expected bareRedirect(std::string location) {
    return redirect(std::move(location), {}, false);
}

// The fields are listed without Content-Length, and since the whole list is compared, a reply that
// added one would fail these cases.
const Expected kNotFound = {DispatchKind::builtinReply,
                            404,
                            {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                            "404 page not found\n"};
// Has a kind of its own, so a caller can tell it from the other ready-made replies and still add
// Connection: close before sending it. Content-Length: 0 is part of the reply itself here, unlike
// in the 400 and 404 replies.
const Expected kOptionsReply = {DispatchKind::optionsAsterisk, 200, {{"Content-Length", "0"}}, ""};
// For requests of version 1.0: the reply neither carries a Connection field nor asks for the
// connection to be closed.
const Expected kAsterisk400 = {DispatchKind::builtinReply, 400, {}, ""};
// The field and the closing flag are separate parts of a reply, and check() compares both, so
// setting one without the other fails.
const Expected kAsterisk400Close = {DispatchKind::builtinReply, 400, {{"Connection", "close"}}, "", true};

// The request is written with designated initializers, which C++ requires in the order
// RequestParts declares its members. Members left out keep their defaults, so a case names just
// what matters to it.
struct DispatchCase {
    const char *name;
    RequestParts request;
    Expected expected;
};

class Dispatch : public ::testing::Test {
protected:
    // dispatch() takes no route table as an argument, so the route has to be registered before a
    // test calls it. GoogleTest runs this before each test of the fixture, which means the same
    // pattern and handler are registered again whenever several of these tests share a process.
    void SetUp() override { handle("/", routedHandler); }

    // The caller owns the reply and passes it in again for the next case, so dispatch() has to
    // replace or clear everything in it. A failing ASSERT_EQ leaves only this function; the
    // caller's loop goes on with the next case.
    static void check(const DispatchCase &c, BuiltinReply &reply) {
        SCOPED_TRACE(c.name);
        const Request request = requestOf(c.request);
        // Starts as null so that the later comparison can only succeed if dispatch() stored the
        // handler itself.
        Handler handler = nullptr;
        const DispatchKind kind = dispatch(request, reply, handler);
        ASSERT_EQ(kind, c.expected.kind);
        // When the request goes to a handler, the reply must be blank, even if the case before
        // filled it. dispatch() therefore has to clear the record on this path as well, not just
        // when it builds a new reply.
        if (kind == DispatchKind::handler) {
            EXPECT_EQ(handler, &routedHandler);
            EXPECT_EQ(reply.status(), 0);
            EXPECT_TRUE(reply.fields().empty());
            EXPECT_TRUE(reply.body().empty());
            EXPECT_FALSE(reply.closesConnection());
            return;
        }
        EXPECT_EQ(reply.status(), c.expected.status);
        // Sorted in a copy, because the case is const; this lets the tables list fields in any
        // order.
        Fields expectedFields = c.expected.fields;
        std::sort(expectedFields.begin(), expectedFields.end());
        EXPECT_EQ(sortedFieldsOf(reply), expectedFields);
        EXPECT_EQ(reply.body(), c.expected.body);
        EXPECT_EQ(reply.closesConnection(), c.expected.closes);
    }
};

// Each request gives the raw target and the decoded path separately. The redirect is expected to
// clean the decoded path, encode it again and append the raw query: /a/%2e/b? has the path /a/./b,
// which becomes /a/b, and the present but empty query keeps its question mark. The two parts are
// encoded differently: the bytes C3 A9 become %C3%A9 in the path but %c3%a9 in a query, and the
// body shows that query with its raw bytes.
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
    BuiltinReply reply;
    for (const DispatchCase &c : cases)
        check(c, reply);
}

// The path is the same throughout, so only the method decides what the redirect contains. The
// method is compared with its case, which is why get is treated like the made-up BREW and not like
// GET.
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
    BuiltinReply reply;
    for (const DispatchCase &c : cases)
        check(c, reply);
}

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
    BuiltinReply reply;
    for (const DispatchCase &c : cases)
        check(c, reply);
}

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
    BuiltinReply reply;
    for (const DispatchCase &c : cases)
        check(c, reply);
}

// CONNECT skips the redirect step, so the decoded path is looked up as it stands. /a/../b, which a
// GET would have redirected to /b, falls under the route for / and reaches the handler. The
// authority form has an empty path, which that route does not match, hence the 404.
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
    BuiltinReply reply;
    for (const DispatchCase &c : cases)
        check(c, reply);
}

// The decision rests on the decoded path alone: /a%2Fb counts as /a/b and is already canonical,
// and dots in the query do not cause a redirect. The cases also show that the route registered for
// / takes longer paths such as /world, and takes them for any method tried here.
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
    BuiltinReply reply;
    for (const DispatchCase &c : cases)
        check(c, reply);
}

// The order of the cases matters, because each one leaves behind something that the next must not
// show: a body before the HEAD redirect, fields before the bare 400, the closing flag before the
// 404 and before the handler case. Reordering or removing cases can make the test pass without
// checking this.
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
        {"handler after a closing 400 gets an empty reply", {.target = "/x", .path = "/x"}, routed()},
        {"POST redirect has only Location", {.method = "POST", .target = "/./d", .path = "/./d"}, bareRedirect("/d")},
        {"OPTIONS does not close", {.method = "OPTIONS", .target = "*", .path = "*"}, kOptionsReply},
        {"GET redirect again", {.target = "/e/..", .path = "/e/.."}, redirect("/", anchor("/"))},
    };
    BuiltinReply reply;
    for (const DispatchCase &c : sequence)
        check(c, reply);
}

// Equal data pointers show that the second reply was written into the storage of the first. The
// first location is long and the second short, so the new text fits the capacity already there,
// and a freshly built short string put in its place would have a different address.
TEST_F(Dispatch, ReusedReplyKeepsItsBuffers) {
    BuiltinReply reply;
    Handler handler = nullptr;
    const Request first = requestOf({.target = "/a/../bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
                                     .path = "/a/../bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"});
    ASSERT_EQ(dispatch(first, reply, handler), DispatchKind::builtinReply);
    const char *location = reply.fields()[0].value.data();
    const char *body = reply.body().data();
    const Request second = requestOf({.target = "//c", .path = "//c"});
    ASSERT_EQ(dispatch(second, reply, handler), DispatchKind::builtinReply);
    // The pointer comparison below only means something if index 0 holds the same field in both
    // replies, so this stops the test if the order has changed.
    ASSERT_EQ(reply.fields()[0].name, "Location");
    EXPECT_EQ(reply.fields()[0].value, "/c");
    EXPECT_EQ(reply.fields()[0].value.data(), location);
    EXPECT_EQ(reply.body().data(), body);
}

// dispatch() does not close by itself for OPTIONS *; the caller asks for it afterwards through
// addConnectionClose(). That call must add the field and set the flag while leaving the status,
// Content-Length and empty body as they were.
TEST_F(Dispatch, OptionsReplyAfterATooLongBodyAsksToClose) {
    BuiltinReply reply;
    Handler handler = nullptr;
    const Request request = requestOf({.method = "OPTIONS", .target = "*", .path = "*"});
    ASSERT_EQ(dispatch(request, reply, handler), DispatchKind::optionsAsterisk);
    EXPECT_FALSE(reply.closesConnection());
    reply.addConnectionClose();
    EXPECT_EQ(reply.status(), 200);
    EXPECT_EQ(sortedFieldsOf(reply), (Fields{{"Connection", "close"}, {"Content-Length", "0"}}));
    EXPECT_TRUE(reply.body().empty());
    EXPECT_TRUE(reply.closesConnection());
    // Pins the value of the limit, so a change to the constant has to be made here as well.
    EXPECT_EQ(kOptionsBodyDiscardLimit, 4096u);
}

// Records every call in order.
class RecordingWriter final : public ResponseWriter {
public:
    void setStatus(int code) override { calls.push_back("status " + std::to_string(code)); }
    void setHeader(std::string_view name, std::string_view value) override {
        calls.push_back("header " + std::string(name) + ": " + std::string(value));
    }
    // Reports all bytes as written, so the sender never sees a short write and has no reason to
    // call again. More than one recorded write therefore means that the body really was sent in
    // pieces.
    WriteResult write(std::string_view bytes) override {
        calls.push_back("write " + std::string(bytes));
        return {bytes.size()};
    }
    // Not recorded, so a sender may use the buffer without changing the number of calls the test
    // counts.
    std::string &scratch() override { return scratch_; }

    std::vector<std::string> calls;

private:
    std::string scratch_;
};

// Covers both kinds of ready-made reply, since the OPTIONS * answer goes out through the same
// function. Each case starts with a fresh reply and writer, so the recorded calls belong to that
// case alone.
TEST_F(Dispatch, SendBuiltinReplySetsStatusThenFieldsThenWritesTheBodyOnce) {
    struct Case {
        const char *name;
        RequestParts request;
        bool closeAfterLongBody;
        std::vector<std::string> statusCall;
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
        BuiltinReply reply;
        Handler handler = nullptr;
        const Request request = requestOf(c.request);
        ASSERT_NE(dispatch(request, reply, handler), DispatchKind::handler);
        if (c.closeAfterLongBody)
            reply.addConnectionClose();
        RecordingWriter writer;
        sendBuiltinReply(reply, writer);

        const std::size_t headers = c.headerCalls.size();
        // Must come before the slicing below and must be an ASSERT: the iterators into calls are
        // only in range if the count is right. A GET redirect gives 1 status, 2 headers and 1
        // write, so 4 calls; the HEAD redirect gives 3.
        ASSERT_EQ(writer.calls.size(), 1 + headers + c.writeCalls.size());
        EXPECT_EQ(writer.calls.front(), c.statusCall.front());
        std::vector<std::string> headerCalls(writer.calls.begin() + 1, writer.calls.begin() + 1 + headers);
        // Only the recorded calls are sorted, not the table's list, so headerCalls in each case
        // has to be written in ascending order, such as Connection before Content-Length.
        std::sort(headerCalls.begin(), headerCalls.end());
        EXPECT_EQ(headerCalls, c.headerCalls);
        // An empty writeCalls demands that write() is not called at all; a call with no bytes
        // would still be recorded and would already have failed the count above.
        EXPECT_EQ(std::vector<std::string>(writer.calls.begin() + 1 + headers, writer.calls.end()), c.writeCalls);
    }
}

} // namespace
} // namespace greeter::routing
