// Request intake on the wire: which requests are served, which get which rejection bytes, and
// which end without any reply.
#include "support/rejection_replies.h"
#include "support/wire_fixture.h"

#include <thread>

namespace greeter::testing {
namespace {

using Intake = WireTest;
using namespace std::string_literals;

struct Case {
    const char *name;
    std::string request;
    std::string expected; // the whole stream until the server closes; "" for a greeting check
    std::string greeting = {};
};

// Sends each request on a new connection; a rejection is the exact stream up to the close, a
// served request the greeting.
void runCases(Intake &test, std::initializer_list<Case> cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client = RawClient::connect("127.0.0.1", 8080);
        ASSERT_TRUE(client.connected());
        client.send(c.request);
        if (c.greeting.empty()) {
            auto stream = client.readToEnd();
            ASSERT_TRUE(stream) << "the connection stayed open: " << client.rawSoFar();
            EXPECT_EQ(*stream, c.expected);
        } else {
            auto reply = client.readReply();
            ASSERT_TRUE(reply) << client.rawSoFar();
            EXPECT_EQ(reply->statusLine.substr(9, 3), "200");
            EXPECT_EQ(reply->body, c.greeting);
        }
    }
    (void)test;
}

TEST_P(Intake, RejectionRepliesHaveTheirExactLengths) {
    EXPECT_EQ(kPlain400.size(), 103u);
    EXPECT_EQ(k501.size(), 121u);
    EXPECT_EQ(k431.size(), 143u);
    EXPECT_EQ(reasoned400("missing required Host header").size(), 163u);
}

TEST_P(Intake, HostRules) {
    runCases(*this,
             {
                 {"1.1 without Host", "GET / HTTP/1.1\r\n\r\n", reasoned400("missing required Host header")},
                 {"1.0 without Host is served", "GET /a HTTP/1.0\r\n\r\n", "", "Hello, \"/a\""},
                 {"two Host lines differing in case", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n",
                  reasoned400("too many Host headers")},
                 {"two Host lines at 1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n",
                  reasoned400("too many Host headers")},
                 {"a space inside Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", reasoned400("malformed Host header")},
                 {"a slash inside Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", reasoned400("malformed Host header")},
                 {"empty Host is served", "GET /e HTTP/1.1\r\nHost:\r\n\r\n", "", "Hello, \"/e\""},
                 {"Host with port and brackets", "GET /p HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "", "Hello, \"/p\""},
                 {"space before the colon only", "GET / HTTP/1.1\r\nHost : x\r\n\r\n",
                  reasoned400("missing required Host header")},
                 {"space before the colon and a real Host", "GET / HTTP/1.1\r\nHost: x\r\nHost : y\r\n\r\n",
                  reasoned400("invalid header name")},
                 {"CONNECT needs no Host", "CONNECT /c HTTP/1.1\r\n\r\n", "", "Hello, \"/c\""},
             });
}

TEST_P(Intake, HeaderLines) {
    runCases(
        *this,
        {
            {"line without a colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", kPlain400},
            {"line beginning with a colon is ignored", "GET /i HTTP/1.1\r\nHost: x\r\n: v\r\n\r\n", "",
             "Hello, \"/i\""},
            {"NUL in a value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\0c\r\n\r\n"s, reasoned400("invalid header value")},
            {"DEL in a value",
             "GET / HTTP/1.1\r\nHost: x\r\nA: b\x7f"
             "c\r\n\r\n",
             reasoned400("invalid header value")},
            {"tab in a value is fine", "GET /t HTTP/1.1\r\nHost: x\r\nA: b\tc\r\n\r\n", "", "Hello, \"/t\""},
            {"non-ASCII in a value is fine", "GET /u HTTP/1.1\r\nHost: x\r\nA: \xc3\xa9\r\n\r\n", "", "Hello, \"/u\""},
            {"first header line folded", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", kPlain400},
            {"continuation line joins", "GET /f HTTP/1.1\r\nHost: x\r\nA: b\r\n c\r\n\r\n", "", "Hello, \"/f\""},
            {"folded Host value is malformed", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n",
             reasoned400("malformed Host header")},
            {"bad byte in a name", "GET / HTTP/1.1\r\nHost: x\r\nA(b: c\r\n\r\n", reasoned400("invalid header name")},
            {"bare LF line ends are accepted", "GET /lf HTTP/1.1\nHost: x\n\n", "", "Hello, \"/lf\""},
        });
}

TEST_P(Intake, RequestLineAndVersion) {
    runCases(*this, {
                        {"one space only", "GET /\r\nHost: x\r\n\r\n", kPlain400},
                        {"two spaces after the method", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", kPlain400},
                        {"space after the version", "GET / HTTP/1.1 \r\nHost: x\r\n\r\n", kPlain400},
                        {"tab as separator", "GET\t/ HTTP/1.1\r\nHost: x\r\n\r\n", kPlain400},
                        {"method in lower case is served", "get /l HTTP/1.1\r\nHost: x\r\n\r\n", "", "Hello, \"/l\""},
                        {"method with a bad byte", "GE(T / HTTP/1.1\r\nHost: x\r\n\r\n", kPlain400},
                        {"HTTP/1.2 is served", "GET /v HTTP/1.2\r\nHost: x\r\n\r\n", "", "Hello, \"/v\""},
                        {"HTTP/2.0 with GET", "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
                         reasoned400("unsupported protocol version")},
                        {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", reasoned400("unsupported protocol version")},
                        {"lower-case http", "GET / http/1.1\r\nHost: x\r\n\r\n", kPlain400},
                        {"HTTP/1 without minor", "GET / HTTP/1\r\nHost: x\r\n\r\n", kPlain400},
                        {"minor number too large", "GET / HTTP/1.1000001\r\nHost: x\r\n\r\n", kPlain400},
                        {"signed minor number", "GET /s HTTP/1.+1\r\nHost: x\r\n\r\n", "", "Hello, \"/s\""},
                    });
}

TEST_P(Intake, TargetsAndPathDecoding) {
    runCases(*this, {
                        {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", kPlain400},
                        {"escape cut short", "GET /%4 HTTP/1.1\r\nHost: x\r\n\r\n", kPlain400},
                        {"encoded slash decodes", "GET /a%2Fb HTTP/1.1\r\nHost: x\r\n\r\n", "", "Hello, \"/a/b\""},
                        {"plus stays", "GET /a+b HTTP/1.1\r\nHost: x\r\n\r\n", "", "Hello, \"/a+b\""},
                        {"encoded NUL", "GET /a%00b HTTP/1.1\r\nHost: x\r\n\r\n", "", "Hello, \"/a\\x00b\""},
                        {"hash belongs to the path", "GET /a#b HTTP/1.1\r\nHost: x\r\n\r\n", "", "Hello, \"/a#b\""},
                        {"encoded question mark and a query", "GET /a%3Fb?c=d HTTP/1.1\r\nHost: x\r\n\r\n", "",
                         "Hello, \"/a?b\""},
                        {"no slash and no scheme", "GET abc HTTP/1.1\r\nHost: x\r\n\r\n", kPlain400},
                        {"tab in the target", "GET /a\tb HTTP/1.1\r\nHost: x\r\n\r\n", kPlain400},
                        {"absolute form", "GET HTTP://h/x HTTP/1.1\r\nHost: x\r\n\r\n", "", "Hello, \"/x\""},
                        {"escaped UTF-8", "GET /caf%C3%A9 HTTP/1.1\r\nHost: x\r\n\r\n", "", "Hello, \"/caf\xc3\xa9\""},
                        {"raw byte 0xFF", "GET /\xff HTTP/1.1\r\nHost: x\r\n\r\n", "", "Hello, \"/\\xff\""},
                        {"backslash is doubled", "GET /a\\b HTTP/1.1\r\nHost: x\r\n\r\n", "", "Hello, \"/a\\\\b\""},
                        {"encoded backslash", "GET /a%5C HTTP/1.1\r\nHost: x\r\n\r\n", "", "Hello, \"/a\\\\\""},
                        {"HTML characters", "GET /%3Cb%3E&'%22 HTTP/1.1\r\nHost: x\r\n\r\n", "",
                         "Hello, \"/&lt;b&gt;&amp;&#39;&#34;\""},
                    });
}

TEST_P(Intake, ExpectValues) {
    runCases(*this, {
                        {"100-continue without a body", "GET /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n",
                         "", "Hello, \"/e\""},
                        {"token after a comma", "GET /e HTTP/1.1\r\nHost: x\r\nExpect: foo, 100-Continue\r\n\r\n", "",
                         "Hello, \"/e\""},
                        {"empty value", "GET /e HTTP/1.1\r\nHost: x\r\nExpect:\r\n\r\n", "", "Hello, \"/e\""},
                    });
    for (const char *value : {"foo", "100-continue-x"}) {
        SCOPED_TRACE(value);
        RawClient client = connect();
        client.send(std::string("GET / HTTP/1.1\r\nHost: x\r\nExpect: ") + value + "\r\n\r\n");
        auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->statusLine, "HTTP/1.1 417 Expectation Failed");
        EXPECT_EQ(reply->field("Connection"), "close");
        EXPECT_TRUE(client.endsWithin(std::chrono::seconds(2)));
    }
}

TEST_P(Intake, TransferEncodingAndContentLength) {
    runCases(
        *this,
        {
            {"gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", k501},
            {"empty coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n", k501},
            {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", kPlain400},
            {"identity means none", "GET /i HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", "",
             "Hello, \"/i\""},
            {"mixed-case Chunked",
             "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "",
             "Hello, \"/c\""},
            {"gzip at 1.0 is ignored", "GET /g HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", "", "Hello, \"/g\""},
            {"two equal lengths", "POST /l HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nabcde",
             "", "Hello, \"/l\""},
            {"two different lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
             kPlain400},
            {"length abc", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", kPlain400},
            {"length -1", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", kPlain400},
            {"length beyond 64 bits", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n",
             kPlain400},
            {"length +5", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\nabcde", "", "Hello, \"/p\""},
            {"HEAD with length 1", "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n", kPlain400},
            {"Trailer naming Content-Length",
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
             "Trailer: content-length\r\n\r\n",
             kPlain400},
        });
}

TEST_P(Intake, HeadWithContentLengthZeroIsServed) {
    RawClient client = connect();
    client.send("HEAD /h HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    auto reply = client.readReply(/*head=*/true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply->field("Content-Length"), "11");
}

TEST_P(Intake, HeaderBlockBeyondTheBudgetGets431ThenTheStreamEnds) {
    RawClient client = connect();
    std::string request = "GET / HTTP/1.1\r\nHost: x\r\n";
    while (request.size() < 1048576 + 4096 + 1000)
        request += "X-Filler: " + std::string(100, 'a') + "\r\n";
    std::thread sender([&] { client.send(request); });
    auto stream = client.readToEnd(std::chrono::seconds(5));
    sender.join();
    ASSERT_TRUE(stream);
    EXPECT_EQ(*stream, k431);
}

TEST_P(Intake, HeaderBlockJustUnderTheLimitIsServed) {
    RawClient client = connect();
    std::string request = "GET /big HTTP/1.1\r\nHost: x\r\n";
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
        ASSERT_TRUE(client.readReply());
        client.shutdownWrite();
        EXPECT_EQ(client.readToEnd(), "");
    }
}

TEST_P(Intake, RequestLineCutOffByShutdownGetsPlain400) {
    RawClient client = connect();
    client.send("GET / HTTP/1.1");
    client.shutdownWrite();
    EXPECT_EQ(client.readToEnd(), kPlain400);
}

TEST_P(Intake, StrayLineEndsAfterPost) {
    {
        SCOPED_TRACE("one CRLF after a POST is skipped");
        RawClient client = connect();
        client.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok\r\nGET /n HTTP/1.1\r\nHost: x\r\n\r\n");
        auto first = client.readReply();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, "Hello, \"/p\"");
        auto second = client.readReply();
        ASSERT_TRUE(second) << client.rawSoFar();
        EXPECT_EQ(second->body, "Hello, \"/n\"");
    }
    {
        SCOPED_TRACE("three CRLF pairs leave an empty request line");
        RawClient client = connect();
        client.send("POST /p HTTP/1.1\r\nHost: x\r\n\r\n\r\n\r\n\r\nGET /n HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(client.readReply());
        EXPECT_EQ(client.readToEnd(), kPlain400);
    }
    {
        SCOPED_TRACE("one CRLF after a GET");
        RawClient client = connect();
        client.send("GET /g HTTP/1.1\r\nHost: x\r\n\r\n\r\nGET /n HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(client.readReply());
        EXPECT_EQ(client.readToEnd(), kPlain400);
    }
}

TEST_P(Intake, RequestsArriveInFragments) {
    RawClient client = connect();
    std::string request = "GET /frag%20ment?q=1 HTTP/1.1\r\nHost: x\r\nA: b\r\n c\r\n\r\n";
    for (char ch : request) {
        client.send(std::string(1, ch));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "Hello, \"/frag ment\"");
}

GREETER_WIRE_SUITE(Intake);

} // namespace
} // namespace greeter::testing
