// Request bodies on the wire: discarded for the next request, or given up with a lingering close;
// 100-continue answered without the interim reply.
#include "support/wire_fixture.h"
#include "support/wire_table.h"

#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace greeter::testing {
namespace {

using Bodies = WireTest;
using Clock = std::chrono::steady_clock;

// Builds the request head only; the caller sends as much of the declared body as the case needs.
// Each line in extra has to bring its own CR LF, because the empty line is added straight after
// it.
std::string post(std::size_t length, const std::string &extra = "") {
    return "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
}

// Splits the data into chunks of at most chunkSize, which must be above zero or the loop would not
// end. 262145 bytes become 32 chunks of 8192 and one of 1; zero bytes give the last chunk alone.
std::string chunked(std::size_t dataBytes, std::size_t chunkSize = 8192) {
    std::string body;
    char size[32];
    while (dataBytes > 0) {
        std::size_t n = std::min(dataBytes, chunkSize);
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        body += size + std::string(n, 'd') + "\r\n";
        dataBytes -= n;
    }
    return body + "0\r\n\r\n";
}

// Shows that the body before it was consumed to its exact end: leftover bytes would be parsed as
// the start of this request. The ASSERT leaves only this helper and not the calling test, so the
// tests call it last.
void expectReused(RawClient &client) {
    client.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    auto next = client.readReply();
    ASSERT_TRUE(next) << client.rawSoFar();
    EXPECT_EQ(next->body, "Hello, \"/next\"");
}

TEST_P(Bodies, ContentLengthBelowTheLimitIsDiscardedAndTheConnectionStays) {
    RawClient client = connect();
    // The body goes out on a second thread so that the reply can be read meanwhile; one thread
    // doing both could block in send with nobody reading. 262143 is one byte below the limit of
    // 262144.
    std::thread sender([&] { client.send(post(262143) + std::string(262143, 'b')); });
    auto reply = client.readReply();
    // The join has to come before the ASSERT: a failed ASSERT returns, and destroying a thread
    // that is still joinable ends the whole program.
    sender.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->field("Connection"), std::nullopt);
    EXPECT_EQ(reply->body, "Hello, \"/p\"");
    expectReused(client);
}

TEST_P(Bodies, ContentLengthAtTheLimitClosesWithALinger) {
    // HTTP/1.0 with keep-alive: a connection that would have stayed open.
    for (const char *version : {"HTTP/1.1", "HTTP/1.0\r\nConnection: keep-alive"}) {
        SCOPED_TRACE(version);
        RawClient client = connect();
        // No body byte is ever sent, so the reply has to come without waiting for one. The second
        // version string brings its own Connection line, which lets one expression build both
        // requests.
        client.send(std::string("POST /p ") + version + "\r\nHost: x\r\nContent-Length: 262144\r\n\r\n");
        auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->field("Connection"), "close"); // for HTTP/1.0 as well
        EXPECT_EQ(reply->fieldNames().back(), "Connection");
        auto start = Clock::now();
        EXPECT_TRUE(client.endsWithin(std::chrono::seconds(2)));
        // The two seconds above only guard against a hang. This tighter bound tells an early end
        // of the stream from one that comes with the close of the socket, about 500 ms later.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(400)); // the stream ends at once
        // The socket itself is closed about 500 ms later: data sent then is refused with a reset.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        // This send may still succeed locally, since the reset only comes back in answer to it.
        // The 50 ms let it arrive, and the next send is the one that fails.
        client.send("xx");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(client.send("yy"));
    }
}

TEST_P(Bodies, LingeringCloseWaitsBeforeClosing) {
    RawClient client = connect();
    client.send(post(1000000));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    ASSERT_TRUE(client.endsWithin(std::chrono::seconds(2)));
    // Within the pause the socket is still open: what we send is taken without a reset.
    EXPECT_TRUE(client.send("still here"));
    // A reset caused by the first send would have arrived after this pause, so the second send is
    // the real proof that the socket is open. 100 ms stays well inside the lingering time.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(client.send("and here"));
}

// Two closes that leave a long body unread and still do not linger: after the 417, and after a
// request that itself asked to close. The socket is closed at once, so that data sent soon after
// the end of the stream is refused with a reset (within the pause of a lingering close it would be
// taken).
TEST_P(Bodies, SomeClosesWithABodyLeftUnreadDoNotLinger) {
    const struct {
        const char *name;
        std::string request;
        const char *statusLine;
    } kCases[] = {
        {"after the 417", post(1000000, "Expect: foo\r\n"), "HTTP/1.1 417 Expectation Failed"},
        {"after a request that asked to close", post(1000000, "Connection: close\r\n"), "HTTP/1.1 200 OK"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        RawClient client = connect();
        client.send(c.request);
        auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->statusLine, c.statusLine);
        EXPECT_EQ(reply->field("Connection"), "close");
        ASSERT_TRUE(client.endsWithin(std::chrono::seconds(2)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client.send("xx");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(client.send("yy"));
    }
}

TEST_P(Bodies, ChunkedBodyAtAndOverTheLimit) {
    auto request = [](std::size_t dataBytes) {
        return "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(dataBytes);
    };
    auto reply = [](std::optional<std::string> connection) {
        return ReplyParts{.fields = {{"Connection", std::move(connection)}}, .body = "Hello, \"/c\""};
    };
    // The limit is inclusive here, while a declared Content-Length of 262144 already closes. It is
    // also measured on data: 32 chunks of 8192 add 8 bytes each for size line and line end, and
    // the last chunk 5, so the kept body takes 262405 bytes on the wire.
    runTable({
        answered("262144 data bytes: kept", request(262144), reply(std::nullopt), Then::staysOpen),
        answered("262145 data bytes: a lingering close", request(262145), reply("close"), Then::end),
        answered("10 data bytes: kept", request(10), reply(std::nullopt), Then::staysOpen),
    });
}

TEST_P(Bodies, ChunkedBodyWithTrailersAndExtensions) {
    RawClient client = connect();
    // The extension and the trailer field both have to be consumed. If the trailer stayed unread,
    // it would be taken for the next request line and expectReused would fail.
    client.send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                "3;name=value\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n");
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->field("Connection"), std::nullopt);
    expectReused(client);
}

TEST_P(Bodies, MalformedChunkClosesAfterTheReply) {
    // The bytes after the bad chunk are never served as a request.
    auto request = [](const std::string &body) {
        return "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body +
               "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    };
    ReplyParts closed{.fields = {{"Connection", "close"}}, .body = "Hello, \"/c\""};
    // Behind each malformed body, a well-formed one on a new connection: its request takes the
    // request state the failed one gave back (on the one-reactor server, always that very one),
    // and must be read and kept as if nothing had failed before it.
    const std::string wellFormed = "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(10);
    ReplyParts kept{.fields = {{"Connection", std::nullopt}}, .body = "Hello, \"/c\""};
    const std::pair<std::string, std::string> malformed[] = {
        {"a size that is no number", "zz\r\nabc\r\n0\r\n\r\n"},
        {"data longer than its size", "3\r\nabcX\r\n0\r\n\r\n"},
        {"a size beyond 64 bits", "ffffffffffffffffff\r\n"},
    };
    std::vector<Row> rows;
    for (const auto &[name, body] : malformed) {
        rows.push_back(answered(name, request(body), closed, Then::end));
        rows.push_back(answered("after " + name + ": the next body is read", wellFormed, kept, Then::staysOpen));
    }
    runTable(rows);
}

// Each request's body is read from its own start, whatever the body before it on the connection
// left in the reader: every request is served, and the canary behind them is answered.
TEST_P(Bodies, PipelinedBodiesAreEachReadToTheirEnd) {
    const std::string chunkedPost = "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string withTrailer = chunkedPost + "3;e=v\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n";
    const std::string lengthPost = post(5) + "abcde"; // to /p
    struct Case {
        const char *name;
        std::vector<std::string> requests;
        std::vector<std::string> paths; // of their greetings, in order
    } cases[] = {
        {"two chunked bodies", {chunkedPost + chunked(10), chunkedPost + chunked(20000)}, {"/c", "/c"}},
        {"a chunked body with a trailer, then another", {withTrailer, withTrailer}, {"/c", "/c"}},
        {"chunked, a length, chunked",
         {chunkedPost + chunked(10), lengthPost, chunkedPost + chunked(10)},
         {"/c", "/p", "/c"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client = connect();
        std::string bytes;
        for (const std::string &request : c.requests)
            bytes += request;
        BackgroundSender sender(client, bytes + kCanary);
        for (const std::string &path : c.paths) {
            auto reply = client.readReply();
            ASSERT_TRUE(reply) << "no reply for " << path << "; received: " << client.rawSoFar();
            EXPECT_EQ(reply->raw, greeting(path));
        }
        auto canary = client.readReply();
        ASSERT_TRUE(canary) << "the canary was not answered; received: " << client.rawSoFar();
        EXPECT_EQ(canary->raw, kCanaryReply);
        EXPECT_EQ(client.readToEnd(), "");
    }
}

TEST_P(Bodies, DeclaredBodyNotSentDelaysTheReply) {
    RawClient client = connect();
    client.send(post(10));
    // A body below the limit is read before the reply goes out, so ten declared bytes that have
    // not arrived hold it back.
    EXPECT_TRUE(client.staysSilent(std::chrono::milliseconds(500)));
    client.send("0123456789");
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "Hello, \"/p\"");
    expectReused(client);
}

TEST_P(Bodies, BodyCutShortClosesAfterTheReply) {
    RawClient client = connect();
    client.send(post(10) + "abc");
    // Ends the sending direction after 3 of 10 bytes and keeps the receiving one, so the reply can
    // still be read.
    client.shutdownWrite();
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->field("Connection"), "close");
    EXPECT_TRUE(client.endsWithin(std::chrono::seconds(2)));
}

TEST_P(Bodies, ContinueExpectationWithABodyGetsNoInterimReplyAndCloses) {
    RawClient client = connect();
    // The reply comes at once although no body byte was sent, unlike for a plain declared body: a
    // client waiting for the interim reply might never send one.
    client.send(post(5, "Expect: 100-continue\r\n"));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->statusLine, "HTTP/1.1 200 OK"); // no "100 Continue" before it
    EXPECT_EQ(reply->field("Connection"), "close");
    EXPECT_EQ(reply->body, "Hello, \"/p\"");
    // The connection closes once the five bytes have arrived.
    EXPECT_TRUE(client.staysSilent(std::chrono::milliseconds(300)));
    client.send("12345");
    EXPECT_TRUE(client.endsWithin(std::chrono::seconds(2)));
}

TEST_P(Bodies, ContinueExpectationOver10OrWithoutABodyIsOrdinary) {
    // The interim reply does not exist in HTTP/1.0, and without a body there is nothing to wait
    // for, so neither request loses its connection.
    runTable({
        answered("HTTP/1.0 keep-alive with a body",
                 "POST /p HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
                 ReplyParts{.statusLine = "HTTP/1.0 200 OK", .fields = {{"Connection", "keep-alive"}}},
                 Then::staysOpen),
        answered("HTTP/1.1 without a body", "GET /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n",
                 ReplyParts{.statusLine = "HTTP/1.1 200 OK", .fields = {{"Connection", std::nullopt}}},
                 Then::staysOpen),
    });
}

TEST_P(Bodies, SmallBodyOnGetIsDiscardedAndTheNextRequestServed) {
    RawClient client = connect();
    // Both requests travel in one send, with no separator after the four body bytes, so the second
    // has to start at exactly the fifth.
    client.send("GET /g HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbodyGET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "Hello, \"/g\"");
    auto next = client.readReply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "Hello, \"/next\"");
}

TEST_P(Bodies, CloseRequestWithABodyDoesNotWaitForIt) {
    RawClient client = connect();
    // The connection ends anyway, so the 100 missing bytes are not needed to find a next request
    // and the reply is not held back.
    client.send(post(100, "Connection: close\r\n"));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->field("Connection"), "close");
    EXPECT_TRUE(client.endsWithin(std::chrono::seconds(2)));
}

// A body framing that a proxy in front could read differently ends the connection after the reply;
// the second request behind it is never answered.
TEST_P(Bodies, AmbiguousFramingIsAnsweredThenTheConnectionCloses) {
    std::string second = "GET /second HTTP/1.1\r\nHost: x\r\n\r\n";
    auto reply = [](std::optional<std::string> connection) {
        return ReplyParts{.fields = {{"Connection", std::move(connection)}}, .body = "Hello, \"/a\""};
    };
    // The HTTP/1.0 row expects no Connection field: closing is the default of that version, so the
    // refused keep-alive shows only in the end of the stream.
    runTable({
        answered(
            "chunked and a Content-Length",
            "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
            "\r\n" +
                second,
            reply("close"), Then::end),
        answered("Content-Length before chunked, other order",
                 "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n0\r\n\r\n" +
                     second,
                 reply("close"), Then::end),
        answered(
            "Transfer-Encoding below 1.1 with keep-alive",
            "POST /a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc" +
                second,
            reply(std::nullopt), Then::end),
    });
}

// TEST_P only defines test patterns; without an instantiation for the suite none of them would
// run.
GREETER_WIRE_SUITE(Bodies);

} // namespace
} // namespace greeter::testing
