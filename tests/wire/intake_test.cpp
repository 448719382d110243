// Request intake on the wire: which requests are served, which get which rejection bytes, and
// which end without any reply.
#include "support/rejection_replies.h"
#include "support/wire_fixture.h"
#include "support/wire_table.h"

#include <thread>

namespace greeter::testing {
namespace {

using Intake = WireTest;
using namespace std::string_literals;

// A served request: the greeting with its status line, then what `then` says.
Row served(std::string name, std::string request, std::string greeting, Then then, const char *version = "HTTP/1.1") {
    // Only the status line depends on `version`, so 1.0 requests pass "HTTP/1.0" here. The default
    // also covers a request for HTTP/1.2, which is expected to be answered as HTTP/1.1.
    return answered(std::move(name), std::move(request),
                    ReplyParts{.statusLine = std::string(version) + " 200 OK", .body = std::move(greeting)}, then);
}

// The other tests compare the server's bytes with these constants, so the lengths are pinned
// separately: a byte lost or added in a constant shows up here and not as a puzzling mismatch in
// some table row.
TEST_P(Intake, RejectionRepliesHaveTheirExactLengths) {
    EXPECT_EQ(kPlain400.size(), 103u);
    EXPECT_EQ(k501.size(), 121u);
    EXPECT_EQ(k431.size(), 143u);
    // The reason is 28 characters long, yet this reply is 60 bytes longer than kPlain400, so a
    // reason adds more than one copy of itself.
    EXPECT_EQ(reasoned400("missing required Host header").size(), 163u);
}

// The rows also fix which complaint wins. `Host : x` alone is reported as a missing Host, because
// a name with a space before the colon does not count as Host; once a real Host is present, the
// same kind of line is reported as an invalid name. HTTP/1.0 drops the need for a Host but not the
// ban on two of them, and an empty Host is enough for 1.1.
TEST_P(Intake, HostRules) {
    runTable({
        rejected("1.1 without Host", "GET / HTTP/1.1\r\n\r\n", reasoned400("missing required Host header")),
        served("1.0 without Host is served", "GET /a HTTP/1.0\r\n\r\n", "Hello, \"/a\"", Then::end, "HTTP/1.0"),
        rejected("two Host lines differing in case", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n",
                 reasoned400("too many Host headers")),
        rejected("two Host lines at 1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n",
                 reasoned400("too many Host headers")),
        rejected("a space inside Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", reasoned400("malformed Host header")),
        rejected("a slash inside Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", reasoned400("malformed Host header")),
        served("empty Host is served", "GET /e HTTP/1.1\r\nHost:\r\n\r\n", "Hello, \"/e\"", Then::canary),
        served("Host with port and brackets", "GET /p HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "Hello, \"/p\"",
               Then::canary),
        rejected("space before the colon only", "GET / HTTP/1.1\r\nHost : x\r\n\r\n",
                 reasoned400("missing required Host header")),
        rejected("space before the colon and a real Host", "GET / HTTP/1.1\r\nHost: x\r\nHost : y\r\n\r\n",
                 reasoned400("invalid header name")),
        served("CONNECT needs no Host", "CONNECT /c HTTP/1.1\r\n\r\n", "Hello, \"/c\"", Then::canary),
    });
}

// A line that cannot be split into name and value gets the plain 400, while one that splits but
// holds a forbidden byte gets a 400 with a reason. Folding needs an earlier header line to join,
// so a fold straight after the request line is refused. A folded Host joins to a value with a
// space in it, which then fails as malformed.
TEST_P(Intake, HeaderLines) {
    // Two literals here are written with care. The NUL row needs the `s` suffix, since a plain
    // literal converted to std::string would stop at the NUL. The DEL row is split in two because
    // `\x7f` followed directly by `c` would be read as one longer hex escape.
    runTable({
        rejected("line without a colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", kPlain400),
        served("line beginning with a colon is ignored", "GET /i HTTP/1.1\r\nHost: x\r\n: v\r\n\r\n", "Hello, \"/i\"",
               Then::canary),
        rejected("NUL in a value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\0c\r\n\r\n"s,
                 reasoned400("invalid header value")),
        rejected("DEL in a value",
                 "GET / HTTP/1.1\r\nHost: x\r\nA: b\x7f"
                 "c\r\n\r\n",
                 reasoned400("invalid header value")),
        served("tab in a value is fine", "GET /t HTTP/1.1\r\nHost: x\r\nA: b\tc\r\n\r\n", "Hello, \"/t\"",
               Then::canary),
        served("non-ASCII in a value is fine", "GET /u HTTP/1.1\r\nHost: x\r\nA: \xc3\xa9\r\n\r\n", "Hello, \"/u\"",
               Then::canary),
        rejected("first header line folded", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", kPlain400),
        served("continuation line joins", "GET /f HTTP/1.1\r\nHost: x\r\nA: b\r\n c\r\n\r\n", "Hello, \"/f\"",
               Then::canary),
        rejected("folded Host value is malformed", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n",
                 reasoned400("malformed Host header")),
        rejected("bad byte in a name", "GET / HTTP/1.1\r\nHost: x\r\nA(b: c\r\n\r\n",
                 reasoned400("invalid header name")),
        served("bare LF line ends are accepted", "GET /lf HTTP/1.1\nHost: x\n\n", "Hello, \"/lf\"", Then::canary),
    });
}

// A version that does not parse gets the plain 400, while one that parses but is not supported
// gets a reason. So `http/1.1`, `HTTP/1` and `HTTP/1.1000001` fall in the first group, and
// `HTTP/2.0` and `HTTP/0.9` in the second.
TEST_P(Intake, RequestLineAndVersion) {
    runTable({
        rejected("one space only", "GET /\r\nHost: x\r\n\r\n", kPlain400),
        rejected("two spaces after the method", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", kPlain400),
        rejected("space after the version", "GET / HTTP/1.1 \r\nHost: x\r\n\r\n", kPlain400),
        rejected("tab as separator", "GET\t/ HTTP/1.1\r\nHost: x\r\n\r\n", kPlain400),
        served("method in lower case is served", "get /l HTTP/1.1\r\nHost: x\r\n\r\n", "Hello, \"/l\"", Then::canary),
        rejected("method with a bad byte", "GE(T / HTTP/1.1\r\nHost: x\r\n\r\n", kPlain400),
        served("HTTP/1.2 is served", "GET /v HTTP/1.2\r\nHost: x\r\n\r\n", "Hello, \"/v\"", Then::canary),
        rejected("HTTP/2.0 with GET", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", reasoned400("unsupported protocol version")),
        rejected("HTTP/0.9", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", reasoned400("unsupported protocol version")),
        rejected("lower-case http", "GET / http/1.1\r\nHost: x\r\n\r\n", kPlain400),
        rejected("HTTP/1 without minor", "GET / HTTP/1\r\nHost: x\r\n\r\n", kPlain400),
        rejected("minor number too large", "GET / HTTP/1.1000001\r\nHost: x\r\n\r\n", kPlain400),
        served("signed minor number", "GET /s HTTP/1.+1\r\nHost: x\r\n\r\n", "Hello, \"/s\"", Then::canary),
    });
}

// The expected greetings show the order of the steps. The query is cut at the raw `?` before
// decoding, so `/a%3Fb?c=d` gives `/a?b`. The decoded path is HTML-escaped before it is quoted:
// `%22` becomes `&#34;`, leaving no quote that would need a backslash, while the quotes around the
// path stay raw. Quoting then doubles backslashes and spells out NUL and invalid UTF-8 as `\x00`
// and `\xff`.
TEST_P(Intake, TargetsAndPathDecoding) {
    // The target goes in verbatim, so a raw tab or 0xFF byte reaches the server unescaped.
    auto get = [](const std::string &target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
    runTable({
        rejected("bad escape", get("/%zz"), kPlain400),
        rejected("escape cut short", get("/%4"), kPlain400),
        served("encoded slash decodes", get("/a%2Fb"), "Hello, \"/a/b\"", Then::canary),
        served("plus stays", get("/a+b"), "Hello, \"/a+b\"", Then::canary),
        served("encoded NUL", get("/a%00b"), "Hello, \"/a\\x00b\"", Then::canary),
        served("hash belongs to the path", get("/a#b"), "Hello, \"/a#b\"", Then::canary),
        served("encoded question mark and a query", get("/a%3Fb?c=d"), "Hello, \"/a?b\"", Then::canary),
        rejected("no slash and no scheme", get("abc"), kPlain400),
        rejected("tab in the target", get("/a\tb"), kPlain400),
        served("absolute form", get("HTTP://h/x"), "Hello, \"/x\"", Then::canary),
        served("escaped UTF-8", get("/caf%C3%A9"), "Hello, \"/caf\xc3\xa9\"", Then::canary),
        served("raw byte 0xFF", get("/\xff"), "Hello, \"/\\xff\"", Then::canary),
        served("backslash is doubled", get("/a\\b"), "Hello, \"/a\\\\b\"", Then::canary),
        served("encoded backslash", get("/a%5C"), "Hello, \"/a\\\\\"", Then::canary),
        served("HTML characters", get("/%3Cb%3E&'%22"), "Hello, \"/&lt;b&gt;&amp;&#39;&#34;\"", Then::canary),
    });
}

// One 100-continue token in a comma-separated list is enough, whatever its case and whatever
// stands beside it. The token must match whole, so `100-continue-x` fails just as `foo` does.
TEST_P(Intake, ExpectValues) {
    // No space follows the colon, so the rows supply their own and an empty string yields a truly
    // empty value.
    auto expect = [](const std::string &value) { return "GET /e HTTP/1.1\r\nHost: x\r\nExpect:" + value + "\r\n\r\n"; };
    ReplyParts failed{.statusLine = "HTTP/1.1 417 Expectation Failed", .fields = {{"Connection", "close"}}};
    runTable({
        served("100-continue without a body", expect(" 100-continue"), "Hello, \"/e\"", Then::canary),
        served("token after a comma", expect(" foo, 100-Continue"), "Hello, \"/e\"", Then::canary),
        served("empty value", expect(""), "Hello, \"/e\"", Then::canary),
        answered("foo", expect(" foo"), failed, Then::end),
        answered("100-continue-x", expect(" 100-continue-x"), failed, Then::end),
    });
}

// An unknown or empty transfer coding gets 501, but `chunked` listed twice gets 400. Repeated
// lengths pass only when they agree. Where a served row has a body, the canary after it also
// checks that exactly that body was consumed: leftover bytes would run into the next request. The
// length 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold.
TEST_P(Intake, TransferEncodingAndContentLength) {
    // The header block is left open, so each row has to add its own fields and the closing blank
    // line.
    std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
    runTable({
        rejected("gzip", post + "Transfer-Encoding: gzip\r\n\r\n", k501),
        rejected("empty coding", post + "Transfer-Encoding:\r\n\r\n", k501),
        rejected("chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n", kPlain400),
        served("identity means none", "GET /i HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
               "Hello, \"/i\"", Then::end),
        served("mixed-case Chunked",
               "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
               "Hello, \"/c\"", Then::canary),
        served("gzip at 1.0 is ignored", "GET /g HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", "Hello, \"/g\"",
               Then::end, "HTTP/1.0"),
        served("two equal lengths",
               "POST /l HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nabcde", "Hello, \"/l\"",
               Then::canary),
        rejected("two different lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", kPlain400),
        rejected("length abc", post + "Content-Length: abc\r\n\r\n", kPlain400),
        rejected("length -1", post + "Content-Length: -1\r\n\r\n", kPlain400),
        rejected("length beyond 64 bits", post + "Content-Length: 9223372036854775808\r\n\r\n", kPlain400),
        served("length +5", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\nabcde", "Hello, \"/p\"",
               Then::canary),
        rejected("HEAD with length 1", "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n", kPlain400),
        rejected("Trailer naming Content-Length",
                 post + "Transfer-Encoding: chunked\r\nTrailer: content-length\r\n\r\n", kPlain400),
    });
}

TEST_P(Intake, HeadWithContentLengthZeroIsServed) {
    RawClient client = connect();
    client.send("HEAD /h HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    // A HEAD reply states a length but carries no body, so the reader has to be told not to wait
    // for one.
    auto reply = client.readReply(/*head=*/true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->statusLine, "HTTP/1.1 200 OK");
    // This is the length of `Hello, "/h"`, the greeting a GET for the same path would carry.
    EXPECT_EQ(reply->field("Content-Length"), "11");
}

// The request never sends the blank line that ends a header block, so the 431 has to come from the
// size alone. Comparing the whole stream also shows that nothing follows the rejection.
TEST_P(Intake, HeaderBlockBeyondTheBudgetGets431ThenTheStreamEnds) {
    RawClient client = connect();
    std::string request = "GET / HTTP/1.1\r\nHost: x\r\n";
    // Each filler line is 112 bytes, so the loop stops at 1053721 bytes, just past the 1053672 it
    // aims for.
    while (request.size() < 1048576 + 4096 + 1000)
        request += "X-Filler: " + std::string(100, 'a') + "\r\n";
    // Sending runs beside reading because more than a megabyte may not fit in the socket buffers;
    // a single thread could block in send while the reply waits unread.
    std::thread sender([&] { client.send(request); });
    auto stream = client.readToEnd(std::chrono::seconds(5));
    // The join must come before the ASSERT, which returns from the test on failure: destroying a
    // thread that is still joinable terminates the program. The thread also uses `client` and
    // `request` by reference.
    sender.join();
    ASSERT_TRUE(stream);
    EXPECT_EQ(*stream, k431);
}

// The 431 comes once the budget is read, so nothing the peer sent is unread; the close then
// lingers as after a body too long to read, so that the peer reads the reply before its further
// bytes reset the connection.
TEST_P(Intake, TheCloseAfterA431Lingers) {
    RawClient client = connect();
    BackgroundSender sender(client, "GET /" + std::string(1048576 + 4096 - 5, 'a')); // the budget, no line end
    auto stream = client.readToEnd(std::chrono::seconds(5));
    ASSERT_TRUE(stream) << "the connection stayed open: " << client.rawSoFar();
    EXPECT_EQ(*stream, k431);
    ASSERT_TRUE(sender.finishedWithin(std::chrono::seconds(1)));
    // Within the pause the socket is still open: what we send is taken without a reset.
    EXPECT_TRUE(client.send("still here"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(client.send("and here"));
    // About 500 ms after the shutdown the socket is closed: data sent then is refused with a reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    client.send("xx");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(client.send("yy"));
}

TEST_P(Intake, HeaderBlockJustUnderTheLimitIsServed) {
    RawClient client = connect();
    std::string request = "GET /big HTTP/1.1\r\nHost: x\r\n";
    // Filler stops at 1048460 bytes, and the blank line brings the request to 1048462, which is
    // 114 bytes under 1048576. The margin of 200 leaves room for one whole 112-byte line of
    // overshoot plus the blank line.
    while (request.size() < 1048576 - 200)
        request += "X-Filler: " + std::string(100, 'a') + "\r\n";
    request += "\r\n";
    client.send(request);
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "Hello, \"/big\"");
}

TEST_P(Intake, EndsWithoutReply) {
    {
        SCOPED_TRACE("opened and closed without a byte");
        RawClient client = connect();
        client.shutdownWrite();
        EXPECT_EQ(client.readToEnd(), "");
    }
    {
        SCOPED_TRACE("idle kept-alive connection closed by the peer");
        RawClient client = connect();
        client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        // Reading the first reply off the stream is what lets the empty string below mean that
        // nothing came after it.
        ASSERT_TRUE(client.readReply());
        client.shutdownWrite();
        EXPECT_EQ(client.readToEnd(), "");
    }
}

// Unlike a connection closed before its first byte, this one has begun a request. The text of the
// line is complete, but its line end never arrives, so it counts as cut off and is answered.
TEST_P(Intake, RequestLineCutOffByShutdownGetsPlain400) {
    RawClient client = connect();
    client.send("GET / HTTP/1.1");
    client.shutdownWrite();
    EXPECT_EQ(client.readToEnd(), kPlain400);
}

// Stray line ends are tolerated after a POST but not after a GET, where a single CRLF is already
// taken for an empty request line. In the second row `post` has no blank line yet, so the first
// pair closes the header block and three stray pairs follow, which is more than the server skips.
TEST_P(Intake, StrayLineEndsAfterPost) {
    std::string post = "POST /p HTTP/1.1\r\nHost: x\r\n";
    std::string next = "GET /n HTTP/1.1\r\nHost: x\r\n\r\n";
    runTable({
        // The canary follows the line end.
        served("one CRLF after a POST is skipped", post + "Content-Length: 2\r\n\r\nok\r\n", "Hello, \"/p\"",
               Then::canary),
        served("three CRLF pairs leave an empty request line", post + "\r\n\r\n\r\n\r\n" + next, "Hello, \"/p\"",
               Then::plain400),
        served("one CRLF after a GET", "GET /g HTTP/1.1\r\nHost: x\r\n\r\n\r\n" + next, "Hello, \"/g\"",
               Then::plain400),
    });
    // The previous request's method outlasts the wait between requests: the line end comes after
    // the POST's reply, when the connection has been idle.
    Row afterIdle = served("one CRLF after a POST's reply, when the next request comes",
                           post + "Content-Length: 2\r\n\r\nok", "Hello, \"/p\"", Then::staysOpen);
    // The CRLF goes out ahead of the next request and not with the POST, so it cannot already be
    // buffered when the reply is written.
    afterIdle.beforeCanary = "\r\n";
    runTable({afterIdle});
}

// The after-POST bit lasts one request: the request after the POST clears it, whether it was
// pipelined behind the POST or came after the connection was parked, and a new connection never
// inherits it from the connection whose socket slot it takes.
TEST_P(Intake, TheAfterPostBitLastsOneRequest) {
    const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok";
    const std::string get = "GET /g HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string strayLineEnd = "\r\nGET /n HTTP/1.1\r\nHost: x\r\n\r\n";
    auto expectServed = [](RawClient &client, const std::string &path) {
        auto reply = client.readReply();
        ASSERT_TRUE(reply) << "no reply for " << path << "; received: " << client.rawSoFar();
        EXPECT_EQ(reply->raw, greeting(path));
    };
    // The line end leaves an empty request line: a plain 400, then the stream ends.
    auto expectPlain400 = [](RawClient &client) {
        auto rest = client.readToEnd(std::chrono::seconds(2));
        ASSERT_TRUE(rest) << "the connection stayed open; received: " << client.rawSoFar();
        EXPECT_EQ(*rest, kPlain400);
    };
    {
        SCOPED_TRACE("a GET pipelined between the POST and the line end");
        RawClient client = connect();
        BackgroundSender sender(client, post + get + strayLineEnd);
        expectServed(client, "/p");
        expectServed(client, "/g");
        expectPlain400(client);
    }
    {
        SCOPED_TRACE("each request sent once the reply before it is in");
        RawClient client = connect();
        ASSERT_TRUE(client.send(post));
        expectServed(client, "/p");
        ASSERT_TRUE(client.send(get));
        expectServed(client, "/g");
        ASSERT_TRUE(client.send(strayLineEnd));
        expectPlain400(client);
    }
    {
        SCOPED_TRACE("a new connection in the socket slot of one whose last request was a POST");
        {
            RawClient first = connect();
            ASSERT_TRUE(first.send(post));
            expectServed(first, "/p");
            // Parked after its reply; ended by the peer, so the server closes it and frees its slot.
            first.shutdownWrite();
            ASSERT_EQ(first.readToEnd(), "");
        }
        RawClient client = connect();
        ASSERT_TRUE(client.send("\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
        expectPlain400(client);
    }
}

// Sending 52 separate bytes puts a possible break at every position: inside `%20`, between CR and
// LF, and before the folded line, where the server must wait for the next byte to know whether the
// value of `A` goes on.
TEST_P(Intake, RequestsArriveInFragments) {
    RawClient client = connect();
    std::string request = "GET /frag%20ment?q=1 HTTP/1.1\r\nHost: x\r\nA: b\r\n c\r\n\r\n";
    for (char ch : request) {
        client.send(std::string(1, ch));
        // The pause makes it likely that the bytes arrive in separate reads and are not merged
        // into one; it adds at least 10 ms in total.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "Hello, \"/frag ment\"");
}

// TEST_P bodies only run for parameters that a suite instantiation supplies, so the tests above
// depend on this line.
GREETER_WIRE_SUITE(Intake);

} // namespace
} // namespace greeter::testing
