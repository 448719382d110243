// Replies on the wire: status line, fields and their order, body framing, HEAD, sniffing, and
// whether the connection is kept or closed.
#include "support/wire_fixture.h"
#include "support/wire_table.h"

#include <cstdio>
#include <ctime>
#include <regex>
#include <thread>

namespace greeter::testing {
namespace {

using Framing = WireTest;

// The Content-Type of a greeting that sniffs as text, shared by the expectations that compare a
// reply byte for byte.
const std::string kPlain = "text/plain; charset=utf-8";

// Cycles through a to z, so that bytes moved inside a long greeting show up in a comparison, which
// a run of one letter would hide. For n = 28 the result is the alphabet followed by "ab"; for 0 it
// is empty.
std::string letters(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

TEST_P(Framing, TypicalReplyIsExact) {
    RawClient client = connect();
    client.send("GET /x HTTP/1.1\r\nHost: example\r\n\r\n");
    auto reply = client.readReply();
    ASSERT_TRUE(reply) << client.rawSoFar();
    // In the raw reply the Date value is replaced by a fixed marker, so the whole reply can be
    // compared at once, which pins the order of the fields too. The greeting puts nine bytes
    // around the path, so "/x" gives the 11 of Content-Length.
    EXPECT_EQ(reply->raw, "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 11\r\nContent-Type: " + kPlain +
                              "\r\n\r\nHello, \"/x\"");
    EXPECT_TRUE(client.staysSilent(std::chrono::milliseconds(200))); // no line end after the body, still open
}

TEST_P(Framing, DateIsImfFixdateOfNow) {
    std::time_t before = std::time(nullptr);
    auto reply = exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::time_t after = std::time(nullptr);
    ASSERT_TRUE(reply);
    std::string date = reply->field("Date").value_or("");
    // The pattern has to come before strptime, which is more lenient: it takes names in either
    // case and numbers without their leading zero, so it would let a date through that is not in
    // the fixed 29-character form.
    ASSERT_TRUE(std::regex_match(date, std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} )"
                                                  R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} )"
                                                  R"(\d{2}:\d{2}:\d{2} GMT)")))
        << date;
    std::tm parsed{};
    ASSERT_NE(::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed), nullptr);
    // timegm reads the fields as UTC, as the GMT in the text demands; mktime would shift the
    // result by the local time zone and break the comparison with time().
    std::time_t when = ::timegm(&parsed);
    // The two clock readings bracket the exchange, and one second of slack on each side allows for
    // a stamp taken from a clock that is read slightly apart from time().
    EXPECT_GE(when, before - 1);
    EXPECT_LE(when, after + 1);
}

// The Date follows the clock on a connection that stays open: a request a second and a bit after
// another, on the same connection, is stamped with a later second; pipelined requests sent
// together are stamped alike.
TEST_P(Framing, TheDateFollowsTheClockOnAKeptConnection) {
    // Turns the Date of a reply into seconds since the epoch, or -1 when there is no reply or its
    // date does not parse, so that a missing reply can be told from a wrong date.
    const auto secondOf = [](const std::optional<Reply> &reply) {
        std::tm parsed{};
        const std::string date = reply ? reply->field("Date").value_or("") : "";
        return ::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed) != nullptr ? ::timegm(&parsed)
                                                                                         : std::time_t{-1};
    };
    RawClient client = connect();
    ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::time_t first = secondOf(client.readReply());
    const std::time_t pipelined = secondOf(client.readReply());
    ASSERT_NE(first, -1) << client.rawSoFar();
    // The clock may tick between the two replies, so a difference of one second is still accepted.
    EXPECT_LE(pipelined - first, 1);
    // More than a full second has to pass, or the clock could still show the same one. Stamped at
    // 10.00 the next request comes at 11.10, stamped at 10.95 at 12.05: the second is a later one
    // in both cases.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(client.send("GET /c HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::time_t later = secondOf(client.readReply());
    EXPECT_GE(later, first + 1) << client.rawSoFar();
}

// The limit applies to the greeting, not to the path: "/" and 2038 letters are 2039 bytes, and the
// nine bytes around them make 2048. One letter more gives 2049 bytes, which is 801 in hexadecimal,
// the chunk size expected below.
TEST_P(Framing, GreetingUpTo2048BytesHasContentLengthLongerIsChunked) {
    // "/" and 2038 letters: a 2048-byte greeting.
    auto fits = exchange("GET /" + letters(2038) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->field("Content-Length"), "2048");
    EXPECT_EQ(fits->field("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(fits->body.size(), 2048u);

    RawClient client = connect();
    std::string path = "/" + letters(2039);
    client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto chunked = client.readReply();
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->fieldNames(), (std::vector<std::string>{"Date", "Content-Type", "Transfer-Encoding"}));
    EXPECT_EQ(chunked->field("Transfer-Encoding"), "chunked");
    std::string greeting = "Hello, \"" + path + "\"";
    // The head runs up to and including the first empty line, hence the 4. What follows it in the
    // raw reply still has its chunk framing, so the size line and the last chunk can be checked as
    // sent.
    std::string head = chunked->raw.substr(0, chunked->raw.find("\r\n\r\n") + 4);
    EXPECT_EQ(chunked->raw.substr(head.size()), "801\r\n" + greeting + "\r\n0\r\n\r\n"); // one chunk, then the last
    // Still open: a second request is answered.
    client.send("GET /y HTTP/1.1\r\nHost: x\r\n\r\n");
    auto next = client.readReply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "Hello, \"/y\"");
}

// HTTP/1.0 has no chunked coding, so a 2049-byte greeting that carries no length can be delimited
// only by the end of the connection. That is why keep-alive cannot be honoured here, although a
// short greeting honours it.
TEST_P(Framing, Http10LongGreetingEndsWithTheConnection) {
    std::string path = "/" + letters(2039);
    // Date and Content-Type are the complete list of names: neither a Content-Length, a
    // Transfer-Encoding nor a Connection field is expected, even for the request that asked for
    // keep-alive.
    ReplyParts unframed{.statusLine = "HTTP/1.0 200 OK",
                        .fieldNames = std::vector<std::string>{"Date", "Content-Type"},
                        .body = "Hello, \"" + path + "\""};
    runTable({
        answered("without a Connection field", "GET " + path + " HTTP/1.0\r\n\r\n", unframed, Then::end),
        answered("with keep-alive", "GET " + path + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", unframed, Then::end),
    });
}

TEST_P(Framing, HeadGetsTheFieldsOfGetAndNoBody) {
    RawClient client = connect();
    client.send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n");
    // The reader has to be told that this answers a HEAD, because the Content-Length of 11
    // describes the body a GET would get and no such bytes follow.
    auto reply = client.readReply(/*head=*/true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->raw,
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 11\r\nContent-Type: " + kPlain + "\r\n\r\n");
    // No body follows and the connection stays open.
    client.send("HEAD /" + letters(2039) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto longer = client.readReply(true);
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->raw, "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: " + kPlain + "\r\n\r\n");
    // The silence has to be checked before the next request is sent: after that, stray body bytes
    // could no longer be told from the start of its reply.
    EXPECT_TRUE(client.staysSilent(std::chrono::milliseconds(200)));
    client.send("GET /z HTTP/1.1\r\nHost: x\r\n\r\n");
    auto after = client.readReply();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "Hello, \"/z\"");
}

// Method names are case-sensitive, so "head" is not HEAD; the reply is read as one with a body,
// and the greeting must be there.
TEST_P(Framing, LowerCaseHeadIsAnotherMethodAndGetsTheBody) {
    auto reply = exchange("head /x HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "Hello, \"/x\"");
}

TEST_P(Framing, ContentTypeIsSniffedFromTheGreeting) {
    // The path doubles as the name of the row. The font type is recognised by "LP" at offset 34 of
    // the content: eight bytes of greeting, the slash and 25 letters come before it. "LQ" in that
    // place does not match, and the extra z in the third path moves "LP" to offset 35, so both
    // stay plain text.
    auto typed = [](const std::string &path, const char *type) {
        return answered(path, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n",
                        ReplyParts{.fields = {{"Content-Type", type}}}, Then::canary);
    };
    runTable({
        typed("/abcdefghijklmnopqrstuvwxyLP", "application/vnd.ms-fontobject"),
        typed("/abcdefghijklmnopqrstuvwxyLQ", "text/plain; charset=utf-8"),
        typed("/abcdefghijklmnopqrstuvwxyzLP", "text/plain; charset=utf-8"),
    });
}

// Persistence: whether a second request on the same connection is answered.
TEST_P(Framing, ConnectionsAreKeptOrClosedByTheRules) {
    // The Connection field, where there is one, comes right after Content-Type, last.
    auto reply = [](std::optional<std::string> connection) {
        ReplyParts parts{.fields = {{"Connection", connection}}};
        // Without a Connection field there is nothing to require in last place, so lastField stays
        // unset and the nullopt above stands for the absence of the field.
        if (connection)
            parts.lastField = "Connection";
        return parts;
    };
    // In 1.1 a "close" in any letter case and on any Connection line ends the connection, and the
    // reply says so. In 1.0 it ends by default, without a Connection field, and stays open only
    // for keep-alive, which the reply then confirms.
    runTable({
        answered("1.1 default", "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", reply(std::nullopt), Then::staysOpen),
        answered("1.1 close", "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", reply("close"), Then::end),
        answered("1.1 Keep-Alive, CLOSE", "GET /x HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive, CLOSE\r\n\r\n",
                 reply("close"), Then::end),
        answered("1.1 close on a later line",
                 "GET /x HTTP/1.1\r\nHost: x\r\nConnection: te\r\nConnection: close\r\n\r\n", reply("close"),
                 Then::end),
        answered("1.0 keep-alive", "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", reply("keep-alive"),
                 Then::staysOpen),
        answered("1.0 Keep-Alive in capitals", "GET /x HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", reply("keep-alive"),
                 Then::staysOpen),
        answered("1.0 default", "GET /x HTTP/1.0\r\n\r\n", reply(std::nullopt), Then::end),
        // The first line names keep-alive, which wins over the close it also lists.
        answered("1.0 keep-alive and close", "GET /x HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
                 reply("keep-alive"), Then::staysOpen),
        answered("1.2 counts as 1.1", "GET /x HTTP/1.2\r\nHost: x\r\n\r\n", reply(std::nullopt), Then::staysOpen),
    });
}

TEST_P(Framing, PipelinedRequestsAreAnsweredInOrder) {
    RawClient client = connect();
    client.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\nHEAD /three HTTP/1.1\r\n"
                "Host: x\r\n\r\nGET /four HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    for (const char *body : {"Hello, \"/one\"", "Hello, \"/two\""}) {
        auto reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, body);
    }
    // The HEAD sits between two GETs on purpose: if its 15 bytes of greeting were sent after all,
    // the reply to /four would start in the wrong place.
    auto head = client.readReply(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->field("Content-Length"), "15");
    auto last = client.readReply();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, "Hello, \"/four\"");
    EXPECT_TRUE(client.endsWithin(std::chrono::seconds(2)));
}

TEST_P(Framing, UnsupportedExpectationGets417AndCloses) {
    // Here Connection comes before Date, unlike in a greeting, where it comes last. The three rows
    // share this start; only HEAD goes without the Content-Length of 0.
    std::string head = "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n";
    auto failed = [](const char *method, const std::string &reply) {
        return answered(method, std::string(method) + " /x HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n", reply,
                        Then::end);
    };
    runTable({
        failed("GET", head + "Content-Length: 0\r\n\r\n"),
        failed("HEAD", head + "\r\n"),
        failed("POST", head + "Content-Length: 0\r\n\r\n"),
    });
}

TEST_P(Framing, APeerThatResetsCostsOnlyItsConnection) {
    // Opened before the resets and used after them, so it shows that a connection already accepted
    // survives them; the exchange at the end shows that new ones are still accepted.
    RawClient steady = connect();
    for (int i = 0; i < 20; ++i) {
        RawClient rude = connect();
        // The greeting to this path is 3010 bytes, so it takes the chunked way out. The reply is
        // never read, and the reset may reach the server while it reads, answers or writes.
        rude.send("GET /" + letters(3000) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        rude.reset();
    }
    steady.send("GET /still HTTP/1.1\r\nHost: x\r\n\r\n");
    auto reply = steady.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "Hello, \"/still\"");
    auto fresh = exchange("GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->body, "Hello, \"/fresh\"");
}

TEST_P(Framing, APeerThatHalfClosesStillGetsItsReply) {
    RawClient client = connect();
    client.send("GET /half HTTP/1.1\r\nHost: x\r\n\r\n");
    // Only the sending side ends, so the reply can still arrive. The server sees the end of its
    // input and, with no further request possible, closes once it has replied.
    client.shutdownWrite();
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "Hello, \"/half\"");
    EXPECT_TRUE(client.endsWithin(std::chrono::seconds(2)));
}

// Requests already in the input are answered before their replies leave, and the replies then
// leave together: the bytes are the same as one by one, in order, and the connection stays.
TEST_P(Framing, ManyPipelinedRequestsInOneSendGetEveryReplyInOrder) {
    std::string requests;
    std::vector<std::pair<bool, std::string>> expected; // HEAD, the reply
    for (int i = 0; i < 200; ++i) {
        // Paths 7, 57, 107 and 157 are long, and each ninth request from 4 on is a HEAD. The two
        // patterns meet at 157, which covers a HEAD with a long greeting amid the pipeline.
        const std::string path = "/p" + std::to_string(i) + (i % 50 == 7 ? letters(2100) : "");
        const bool head = i % 9 == 4;
        requests += (head ? "HEAD " : "GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        if (path.size() <= 2038) {
            expected.emplace_back(head, greeting(path, nullptr, "HTTP/1.1", head));
            continue;
        }
        // A long greeting goes out chunked; HEAD gets Date and Content-Type only.
        const std::string body = "Hello, \"" + path + "\"";
        char size[16];
        // The chunk size is lower-case hexadecimal: for i = 7 the path has 2103 bytes and the
        // greeting 2112, so the line reads 840.
        std::snprintf(size, sizeof size, "%zx", body.size());
        const std::string fields = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: " + kPlain + "\r\n";
        expected.emplace_back(head, head ? fields + "\r\n"
                                         : fields + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body +
                                               "\r\n0\r\n\r\n");
    }
    RawClient client = connect();
    ASSERT_TRUE(client.send(requests + kCanary));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The flag kept with each expected reply tells the reader whether a body follows; a wrong
        // one would put all later replies out of step.
        auto reply = client.readReply(expected[i].first);
        ASSERT_TRUE(reply) << "reply " << i << ": " << client.rawSoFar().substr(0, 300);
        EXPECT_EQ(reply->raw, expected[i].second) << "reply " << i;
    }
    auto canary = client.readReply();
    ASSERT_TRUE(canary) << "the connection was not reused after the pipeline";
    EXPECT_EQ(canary->raw, kCanaryReply);
    EXPECT_TRUE(client.endsWithin(std::chrono::seconds(2)));
}

// A pipelined request that asks to close gets its reply after those before it, then the close;
// nothing after it is answered.
TEST_P(Framing, APipelinedCloseEndsTheRepliesThere) {
    RawClient client = connect();
    ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                            "GET /d HTTP/1.1\r\nHost: x\r\n\r\nGET /e HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (const std::string &expected : {greeting("/a"), greeting("/b"), greeting("/c", "close")}) {
        auto reply = client.readReply();
        ASSERT_TRUE(reply) << client.rawSoFar();
        EXPECT_EQ(reply->raw, expected);
    }
    // Whatever was left after the reply to /c would show up here, so an empty result proves both
    // that /d and /e went unanswered and that the connection ended.
    EXPECT_EQ(client.readToEnd(), "") << "answered after the close";
}

// The replies held back leave as soon as the connection has to wait: for the rest of a request
// that has not all arrived, or for a body.
TEST_P(Framing, HeldRepliesLeaveBeforeTheConnectionWaits) {
    // The bytes in first are sent at once, and repliesBefore must then arrive before rest is sent.
    // Only after that does rest complete what was cut short, such as "GET /c HTT" with "P/1.1",
    // and bring replyAfter.
    struct Case {
        const char *name;
        std::string first, rest;
        std::string repliesBefore, replyAfter;
    } cases[] = {
        {"the next request cut short", "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\nGET /c HTT",
         "P/1.1\r\nHost: x\r\n\r\n", greeting("/a") + greeting("/b"), greeting("/c")},
        {"a body still to come",
         "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345", "67890",
         greeting("/a"), greeting("/p")},
        {"a line end after a POST", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok\r\n",
         "GET /n HTTP/1.1\r\nHost: x\r\n\r\n", greeting("/p"), greeting("/n")},
        // The peer ends its side with the line end: the held reply goes, then the close.
        {"a line end after a POST, then the end", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok\r\n", "",
         greeting("/p"), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client = connect();
        ASSERT_TRUE(client.send(c.first));
        if (c.rest.empty())
            client.shutdownWrite(); // the end comes with the bytes: the server never waits
        std::string before;
        while (before.size() < c.repliesBefore.size()) {
            // Each read waits two seconds at most, so a reply that is held back makes the test
            // fail instead of hanging. Nothing more is sent meanwhile, as further input could push
            // the replies out by itself.
            auto reply = client.readReply(false, std::chrono::seconds(2));
            ASSERT_TRUE(reply) << "the replies were held back while the connection waited: " << client.rawSoFar();
            before += reply->raw;
        }
        EXPECT_EQ(before, c.repliesBefore);
        if (c.rest.empty()) {
            EXPECT_EQ(client.readToEnd(), "");
            continue;
        }
        ASSERT_TRUE(client.send(c.rest));
        auto after = client.readReply();
        ASSERT_TRUE(after) << client.rawSoFar();
        EXPECT_EQ(after->raw, c.replyAfter);
    }
}

// GoogleTest runs the body of a TEST_P only for a suite that has been instantiated, and no other
// line here does that for these tests.
GREETER_WIRE_SUITE(Framing);

} // namespace
} // namespace greeter::testing
