// Routing on the wire: canonical-path redirects, asterisk targets, CONNECT, and methods.
#include "support/wire_fixture.h"
#include "support/wire_table.h"

#include <cstdio>

namespace greeter::testing {
namespace {

using Routing = WireTest;

// Builds the body expected for a redirected GET. The caller passes the address already
// HTML-escaped, because it is inserted unchanged. The fixed text is 35 bytes long, trailing
// newlines included.
std::string anchor(const std::string &escapedAddress) {
    return "<a href=\"" + escapedAddress + "\">Moved Permanently</a>.\n\n";
}

// Percent-escapes are decoded before dot segments and double slashes are resolved, so
// "/a%2F..%2Fb" is treated as "/a/../b" and goes to "/b". The query is left out of that: "%zz"
// passes through and a bare "?" survives.
TEST_P(Routing, NonCanonicalPathsRedirectForGet) {
    struct Case {
        std::string target;
        // Bytes outside ASCII are escaped with upper-case hex in the path ("%C3%A9") but
        // lower-case hex in the query ("%c3%a9"). The body keeps the query's raw bytes, so this
        // value and the next can differ.
        std::string location;
        std::string escaped; // the address as it stands in the body
    } cases[] = {
        {"/a/../b", "/b", "/b"},
        {"//x", "/x", "/x"},
        {"/x//", "/x/", "/x/"},
        {"/%2e%2e/", "/", "/"},
        {"/a/%2e/b?", "/a/b?", "/a/b?"},
        {"/a%2F..%2Fb", "/b", "/b"},
        {"/a/../%20", "/%20", "/%20"},
        {"/a/../b?q=%zz", "/b?q=%zz", "/b?q=%zz"},
        {"/a/../b?x=1&y=<2>", "/b?x=1&y=<2>", "/b?x=1&amp;y=&lt;2&gt;"},
        {"/a/../\xc3\xa9", "/%C3%A9", "/%C3%A9"},
        {"/a/../b?\xc3\xa9", "/b?%c3%a9", "/b?\xc3\xa9"},
        {"/./a:b@c;d=e$f", "/a:b@c;d=e$f", "/a:b@c;d=e$f"},
        {"/./a'b\"c", "/a%27b%22c", "/a%27b%22c"},
    };
    std::vector<Row> rows;
    for (const Case &c : cases) {
        std::string body = anchor(c.escaped);
        // Checks the helper against a fixed count, since the expected Content-Length below is
        // taken from the same string and would follow a mistake in it. For "/b" the sum is 35 + 2
        // = 37.
        EXPECT_EQ(body.size(), 35 + c.escaped.size()) << c.target;
        rows.push_back(answered(
            c.target, "GET " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n",
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " + c.location +
                "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
            Then::canary));
    }
    runTable(rows);
}

// The address "/b?x=1" has 6 characters, and 35 + 6 = 41.
TEST_P(Routing, RedirectBodyOfTheDocumentedExampleIs41Bytes) {
    auto reply = exchange("GET /a/../b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->field("Location"), "/b?x=1");
    EXPECT_EQ(reply->body.size(), 41u);
}

// Only GET gets the HTML body. HEAD keeps the Content-Type without a Content-Length, while POST
// has no Content-Type and a length of 0. All three requests share one connection, so their order
// matters.
TEST_P(Routing, RedirectForHeadAndPost) {
    RawClient client = connect();
    client.send("HEAD /a/../b HTTP/1.1\r\nHost: h\r\n\r\n");
    // A HEAD reply stops after its blank line, with no length field to say so, hence the argument
    // that the other reads leave out.
    auto head = client.readReply(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->raw, "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b\r\n"
                         "Date: <date>\r\n\r\n");
    // The server must consume "abc" before the next request; left unread, those bytes would run
    // into the GET that follows.
    client.send("POST /a/../b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
    auto post = client.readReply();
    ASSERT_TRUE(post);
    EXPECT_EQ(post->raw, "HTTP/1.1 301 Moved Permanently\r\nLocation: /b\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
    client.send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n"); // both left the connection open
    auto ok = client.readReply();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "Hello, \"/ok\"");
}

// A redirect keeps the scheme, user info, host and port and changes only the path; an empty path
// becomes "/", even in front of a query. "mailto:x" has no path to clean and is redirected to
// itself.
TEST_P(Routing, AbsoluteFormTargets) {
    auto get = [](const std::string &target) { return "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n"; };
    auto redirected = [&](const std::string &target, const std::string &location) {
        return answered(target, get(target),
                        ReplyParts{.statusLine = "HTTP/1.1 301 Moved Permanently", .fields = {{"Location", location}}},
                        Then::canary);
    };
    // Served targets show that the scheme's case does not matter and that the target's host may
    // differ from the Host field, which is "h" in each row.
    auto served = [&](const std::string &target, const std::string &greeting) {
        return answered(target, get(target), ReplyParts{.body = greeting}, Then::canary);
    };
    runTable({
        redirected("http://h/a/../b", "http://h/b"),
        redirected("http://h", "http://h/"),
        redirected("http://h?q", "http://h/?q"),
        redirected("http://u:p@h:8080//x", "http://u:p@h:8080/x"),
        redirected("mailto:x", "mailto:x"),
        served("HTTP://h/x", "Hello, \"/x\""),
        served("https://other.example/y", "Hello, \"/y\""),
    });
}

// Decoding "/a%2Fb" gives "/a/b", which is already canonical, so an escape alone causes no
// redirect. A single trailing slash is canonical too.
TEST_P(Routing, EncodedSlashIsServedWithoutRedirect) {
    auto served = [](const std::string &target, const std::string &greeting) {
        return answered(target, "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n",
                        ReplyParts{.statusLine = "HTTP/1.1 200 OK", .body = greeting}, Then::canary);
    };
    runTable({
        served("/a%2Fb", "Hello, \"/a/b\""),
        served("/a/b/", "Hello, \"/a/b/\""),
    });
}

// Whole replies are compared, so field order counts: Content-Length comes before Date here, the
// reverse of the 400 and 404 replies.
TEST_P(Routing, OptionsAsteriskIsAnsweredByTheFront) {
    RawClient client = connect();
    client.send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->raw, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
    // A short body is read and discarded; the connection stays open.
    client.send("OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'));
    auto second = client.readReply();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->raw, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
    // Gets its greeting only if all 100 body bytes were taken off the connection first.
    client.send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
    auto after = client.readReply();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "Hello, \"/after\"");
}

// 5000 bytes exceed the 4096 that the server will read, so it announces the close instead of
// keeping a connection with unread body bytes on it.
TEST_P(Routing, OptionsAsteriskWithALongBodyCloses) {
    RawClient client = connect();
    client.send("OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->raw, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
    EXPECT_TRUE(client.endsWithin(std::chrono::seconds(2)));
}

// At most 4,096 bytes of the body are read. The peer keeps its side open and sends nothing more
// than each row's bytes, so a server that waits for one byte beyond what it needs never answers.
TEST_P(Routing, OptionsAsteriskReadsNoMoreOfABodyThanItNeeds) {
    // Ends without the blank line, so that each row can add its own framing field before closing
    // the header section.
    const std::string options = "OPTIONS * HTTP/1.1\r\nHost: h\r\n";
    const std::string open = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n";
    const std::string closing = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n";
    // Sends the data as one chunk with its size in hex, 4096 becoming "1000", followed by the
    // zero-size chunk. The limit counts data and not framing: the 4096-byte row puts 6 + 4096 + 7
    // = 4109 bytes on the wire after the header and still stays open.
    auto chunked = [&](std::size_t dataBytes) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", dataBytes);
        return options + "Transfer-Encoding: chunked\r\n\r\n" + size + std::string(dataBytes, 'b') + "\r\n0\r\n\r\n";
    };
    runTable({
        answered("a length of 5000 with 4096 bytes sent: the reply comes at once, then the connection closes",
                 options + "Content-Length: 5000\r\n\r\n" + std::string(4096, 'b'), closing, Then::end),
        answered("a length of 4097 with 4096 bytes sent: the reply comes at once, then the connection closes",
                 options + "Content-Length: 4097\r\n\r\n" + std::string(4096, 'b'), closing, Then::end),
        answered("a length of 4096 with its body: the connection stays open",
                 options + "Content-Length: 4096\r\n\r\n" + std::string(4096, 'b'), open, Then::staysOpen),
        answered("a chunked body of 4096 bytes: the connection stays open", chunked(4096), open, Then::staysOpen),
        answered("a chunked body of 4097 bytes: the connection closes", chunked(4097), closing, Then::end),
    });
}

// Only the 1.1 reply carries "Connection: close", as closing is already the default in HTTP/1.0.
// Both connections end.
TEST_P(Routing, OtherAsteriskTargetsGet400) {
    runTable({
        answered("1.1", "GET * HTTP/1.1\r\nHost: h\r\n\r\n",
                 "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
                 Then::end),
        answered("1.0", "GET * HTTP/1.0\r\n\r\n",
                 "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", Then::end),
    });
}

TEST_P(Routing, Http2PrefaceGetsOne400ThenTheConnectionCloses) {
    RawClient client = connect();
    client.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->raw, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(client.endsWithin(std::chrono::seconds(2))); // "SM" is never read as a request
}

// The request has no Host field and still gets 404, whereas a 1.1 GET without one is answered with
// 400.
TEST_P(Routing, ConnectWithoutAPathGets404) {
    auto reply = exchange("CONNECT example.com:443 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->raw, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
                          "404 page not found\n");
}

// A GET for this same target is redirected to "/b"; for CONNECT the dot segments reach the
// greeting untouched.
TEST_P(Routing, ConnectWithAPathIsNotCanonicalised) {
    auto reply = exchange("CONNECT /a/../b HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "Hello, \"/a/../b\"");
}

// Unknown and lower-case methods are served like GET. "options" has a path here, so the asterisk
// handling does not apply.
TEST_P(Routing, TheMethodPlaysNoPart) {
    std::vector<Row> rows;
    for (const char *method : {"GET", "POST", "PUT", "DELETE", "PATCH", "BREW", "options"})
        rows.push_back(answered(method, std::string(method) + " /m HTTP/1.1\r\nHost: h\r\n\r\n",
                                ReplyParts{.statusLine = "HTTP/1.1 200 OK", .body = "Hello, \"/m\""}, Then::canary));
    runTable(rows);
}

GREETER_WIRE_SUITE(Routing);

} // namespace
} // namespace greeter::testing
