// Routing on the wire: canonical-path redirects, asterisk targets, CONNECT, and methods.
#include "support/wire_fixture.h"

namespace greeter::testing {
namespace {

using Routing = WireTest;

std::string anchor(const std::string &escapedAddress) {
    return "<a href=\"" + escapedAddress + "\">Moved Permanently</a>.\n\n";
}

TEST_P(Routing, NonCanonicalPathsRedirectForGet) {
    struct Case {
        std::string target;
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
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = exchange("GET " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(reply);
        std::string body = anchor(c.escaped);
        EXPECT_EQ(body.size(), 35 + c.escaped.size());
        EXPECT_EQ(reply->raw, "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " +
                                  c.location + "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body);
    }
}

TEST_P(Routing, RedirectBodyOfTheDocumentedExampleIs41Bytes) {
    auto reply = exchange("GET /a/../b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->field("Location"), "/b?x=1");
    EXPECT_EQ(reply->body.size(), 41u);
}

TEST_P(Routing, RedirectForHeadAndPost) {
    RawClient client = connect();
    client.send("HEAD /a/../b HTTP/1.1\r\nHost: h\r\n\r\n");
    auto head = client.readReply(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->raw, "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b\r\n"
                         "Date: <date>\r\n\r\n");
    client.send("POST /a/../b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
    auto post = client.readReply();
    ASSERT_TRUE(post);
    EXPECT_EQ(post->raw, "HTTP/1.1 301 Moved Permanently\r\nLocation: /b\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
    client.send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n"); // both left the connection open
    auto ok = client.readReply();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "Hello, \"/ok\"");
}

TEST_P(Routing, AbsoluteFormTargets) {
    struct Case {
        std::string target;
        std::optional<std::string> location; // nullopt: served
        std::string greeting = {};
    } cases[] = {
        {"http://h/a/../b", "http://h/b"},
        {"http://h", "http://h/"},
        {"http://h?q", "http://h/?q"},
        {"http://u:p@h:8080//x", "http://u:p@h:8080/x"},
        {"mailto:x", "mailto:x"},
        {"HTTP://h/x", std::nullopt, "Hello, \"/x\""},
        {"https://other.example/y", std::nullopt, "Hello, \"/y\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = exchange("GET " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(reply);
        if (c.location) {
            EXPECT_EQ(reply->statusLine, "HTTP/1.1 301 Moved Permanently");
            EXPECT_EQ(reply->field("Location"), *c.location);
        } else {
            EXPECT_EQ(reply->body, c.greeting);
        }
    }
}

TEST_P(Routing, EncodedSlashIsServedWithoutRedirect) {
    for (auto [target, greeting] : {std::pair{"/a%2Fb", "Hello, \"/a/b\""}, {"/a/b/", "Hello, \"/a/b/\""}}) {
        auto reply = exchange(std::string("GET ") + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(reply->body, greeting);
    }
}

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
    client.send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
    auto after = client.readReply();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "Hello, \"/after\"");
}

TEST_P(Routing, OptionsAsteriskWithALongBodyCloses) {
    RawClient client = connect();
    client.send("OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->raw, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
    EXPECT_TRUE(client.endsWithin(std::chrono::seconds(2)));
}

TEST_P(Routing, OtherAsteriskTargetsGet400) {
    RawClient eleven = connect();
    eleven.send("GET * HTTP/1.1\r\nHost: h\r\n\r\n");
    auto reply = eleven.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->raw, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(eleven.endsWithin(std::chrono::seconds(2)));

    RawClient ten = connect();
    ten.send("GET * HTTP/1.0\r\n\r\n");
    auto old = ten.readReply();
    ASSERT_TRUE(old);
    EXPECT_EQ(old->raw, "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(ten.endsWithin(std::chrono::seconds(2)));
}

TEST_P(Routing, Http2PrefaceGetsOne400ThenTheConnectionCloses) {
    RawClient client = connect();
    client.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->raw, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(client.endsWithin(std::chrono::seconds(2))); // "SM" is never read as a request
}

TEST_P(Routing, ConnectWithoutAPathGets404) {
    auto reply = exchange("CONNECT example.com:443 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->raw, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
                          "404 page not found\n");
}

TEST_P(Routing, ConnectWithAPathIsNotCanonicalised) {
    auto reply = exchange("CONNECT /a/../b HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "Hello, \"/a/../b\"");
}

TEST_P(Routing, TheMethodPlaysNoPart) {
    for (const char *method : {"GET", "POST", "PUT", "DELETE", "PATCH", "BREW", "options"}) {
        SCOPED_TRACE(method);
        auto reply = exchange(std::string(method) + " /m HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(reply->body, "Hello, \"/m\"");
    }
}

GREETER_WIRE_SUITE(Routing);

} // namespace
} // namespace greeter::testing
