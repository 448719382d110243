// The response writer's buffering and the header commit, for what the greeting alone cannot
// show on the wire: several writes, handler fields, late status changes.
#include "http1/outgoing_reply.h"

#include <gtest/gtest.h>

namespace greeter::http1 {
namespace {

// Builds a request with major version 1, so a minor of 0 or 1 picks HTTP/1.0 or HTTP/1.1. The body
// framing is left at its default; tests that need a request body set it afterwards.
Request makeRequest(std::string_view method, int minor, std::vector<HeaderField> fields = {}) {
    Request r;
    r.method = method;
    r.target = "/";
    r.path = "/";
    r.major = 1;
    r.minor = minor;
    r.fields = std::move(fields);
    return r;
}

// Takes a reply through its whole life in the order the class expects: reset, handler changes,
// writes, finishHandler, commit, applyDiscard, emit. It returns the emitted bytes. Since it begins
// with reset, one reply object can be passed in again and again, and the caller can still ask the
// reply for its ending afterwards.
std::string frame(OutgoingReply &reply, const Request &request, const std::vector<std::string> &writes,
                  void (*before)(OutgoingReply &) = nullptr, std::string_view date = "DATE") {
    text::ByteBuffer scratch;
    reply.reset(request, false, scratch);
    // The handler hook has to run between reset and the first write: reset puts the status back to
    // 200, and changes after a write are ignored.
    if (before)
        before(reply);
    for (const std::string &w : writes)
        EXPECT_EQ(reply.write(w).written, w.size());
    reply.finishHandler();
    // False means that there is no request body for the caller to discard, so this helper doesn't
    // suit requests that carry one and want to keep the connection.
    EXPECT_FALSE(reply.commit());
    reply.applyDiscard(DiscardOutcome::notNeeded);
    text::ByteBuffer emitted;
    emitted.append("kept");
    reply.emit(date, emitted);
    const std::string out(emitted.view());
    EXPECT_EQ(out.substr(0, 4), "kept") << "the reply is appended to what out held";
    return out.substr(4);
}

TEST(OutgoingReply, WritesThatOverflowTheBufferBecomeChunksOfTheBufferSize) {
    OutgoingReply reply;
    Request request = makeRequest("GET", 1);
    // The body outgrows the buffer before its length is known, so it is sent in chunks. Chunk
    // sizes are in hex: 1000 + 1048 = 2048 is 800, and the remaining 2000 - 1048 = 952 is 3b8.
    std::string out = frame(reply, request, {std::string(1000, 'a'), std::string(2000, 'b')});
    // The second write tops the buffer up to 2048 bytes and passes it on; 952 bytes follow.
    std::string expected = "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n800\r\n" +
                           std::string(1000, 'a') + std::string(1048, 'b') + "\r\n3b8\r\n" + std::string(952, 'b') +
                           "\r\n0\r\n\r\n";
    EXPECT_EQ(out, expected);
}

TEST(OutgoingReply, WritesThatFitTogetherGetOneContentLength) {
    OutgoingReply reply;
    Request request = makeRequest("GET", 1);
    // Together the writes fill the buffer to exactly 2048 bytes. A full buffer is not passed on
    // until a further byte comes, so the length is still known at the end.
    std::string out = frame(reply, request, {std::string(1024, 'a'), std::string(1024, 'b')});
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 2048\r\nContent-Type: text/plain; charset=utf-8"
                   "\r\n\r\n" +
                       std::string(1024, 'a') + std::string(1024, 'b'));
}

// The length in decimal for every count of digits, with and without a handler field, and with a
// full-size date: the fields and their order stay the same.
TEST(OutgoingReply, ContentLengthOfEveryWidth) {
    constexpr std::string_view kDate = "Mon, 21 Dec 2026 00:00:00 GMT";
    const struct {
        const char *name;
        std::size_t length;
        const char *digits;
    } kCases[] = {
        {"one byte", 1, "1"},      {"nine", 9, "9"},
        {"ten", 10, "10"},         {"ninety-nine", 99, "99"},
        {"a hundred", 100, "100"}, {"a hundred and one", 101, "101"},
        {"999", 999, "999"},       {"a thousand", 1000, "1000"},
        {"1005", 1005, "1005"},    {"full buffer", 2048, "2048"},
    };
    // One reply serves all cases, so an X-A field or a 404 left over from one call would show in
    // the plain call of the next case.
    OutgoingReply reply;
    Request request = makeRequest("GET", 1);
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string body(c.length, 'q');
        const std::string fields = std::string("Date: ") + std::string(kDate) + "\r\nContent-Length: " + c.digits +
                                   "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
        EXPECT_EQ(frame(reply, request, {body}, nullptr, kDate), "HTTP/1.1 200 OK\r\n" + fields + body);
        EXPECT_EQ(frame(
                      reply, request, {body}, [](OutgoingReply &r) { r.setHeader("X-A", "1"); }, kDate),
                  "HTTP/1.1 200 OK\r\nX-A: 1\r\n" + fields + body);
        // A new status changes the status line alone; the fields and the default content type stay
        // as for 200.
        EXPECT_EQ(frame(
                      reply, request, {body}, [](OutgoingReply &r) { r.setStatus(404); }, kDate),
                  "HTTP/1.1 404 Not Found\r\n" + fields + body);
    }
}

// Each shape of head that the greeting and the built-in replies get, written with a date of full
// length, as the connection passes it: status line, the handler's fields, then Date,
// Content-Length, Content-Type, Connection and Transfer-Encoding, and whether the connection ends.
TEST(OutgoingReply, EachShapeOfHeadWithAFullDate) {
    constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
    const std::string date = "Date: " + std::string(kDate) + "\r\n";
    const std::string text = "Content-Type: text/plain; charset=utf-8\r\n";
    // Longer than the 2048-byte buffer. Written in one go into an empty buffer, it is passed on
    // whole, so the chunked case expects a single chunk of bb8 (3000) and not one of 800 followed
    // by the rest.
    const std::string big(3000, 'z');
    struct Case {
        const char *name;
        Request request;
        // Null means that the handler sets nothing. A plain function pointer is enough because the
        // lambdas below capture nothing.
        void (*handler)(OutgoingReply &);
        std::string body;
        std::string expected;
        // Whether the connection ends is checked apart from the head, because the two can differ:
        // a plain HTTP/1.0 reply closes without any Connection field.
        bool close;
    };
    const Case kCases[] = {
        {"HTTP/1.1", makeRequest("GET", 1), nullptr, "Hello",
         "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 5\r\n" + text + "\r\nHello", false},
        {"HTTP/1.1 asking to close", makeRequest("GET", 1, {{"Connection", "close"}}), nullptr, "Hello",
         "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 5\r\n" + text + "Connection: close\r\n\r\nHello", true},
        {"close listed in capitals", makeRequest("GET", 1, {{"Connection", "Keep-Alive, CLOSE"}}), nullptr, "Hello",
         "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 5\r\n" + text + "Connection: close\r\n\r\nHello", true},
        {"HTTP/1.0 keep-alive", makeRequest("GET", 0, {{"Connection", "keep-alive"}}), nullptr, "Hello",
         "HTTP/1.0 200 OK\r\n" + date + "Content-Length: 5\r\n" + text + "Connection: keep-alive\r\n\r\nHello", false},
        {"HTTP/1.0", makeRequest("GET", 0), nullptr, "Hello",
         "HTTP/1.0 200 OK\r\n" + date + "Content-Length: 5\r\n" + text + "\r\nHello", true},
        {"HEAD asking to close", makeRequest("HEAD", 1, {{"Connection", "close"}}), nullptr, "Hello",
         "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 5\r\n" + text + "Connection: close\r\n\r\n", true},
        {"empty", makeRequest("GET", 1), nullptr, "", "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\n\r\n",
         false},
        {"above HTTP/1.1",
         [] {
             // Minor version 0 under major version 2 must not be taken for HTTP/1.0. The reply
             // goes out as HTTP/1.1 and the connection stays open without a keep-alive request.
             Request r = makeRequest("GET", 0);
             r.major = 2;
             return r;
         }(),
         nullptr, "Hello", "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 5\r\n" + text + "\r\nHello", false},
        {"handler's Connection replaced on close", makeRequest("GET", 1, {{"Connection", "close"}}),
         [](OutgoingReply &r) { r.setHeader("Connection", "upgrade"); }, "Hello",
         "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 5\r\n" + text + "Connection: close\r\n\r\nHello", true},
        {"handler's close kept", makeRequest("GET", 1),
         [](OutgoingReply &r) {
             // The request didn't ask to close, so it is the handler's field that ends the
             // connection. It keeps its place before Date, and no second Connection field is
             // added.
             r.setHeader("Connection", "close");
             r.setStatus(417);
         },
         "", "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n" + date + "Content-Length: 0\r\n\r\n", true},
        {"chunked, asking to close", makeRequest("GET", 1, {{"Connection", "close"}}), nullptr, big,
         "HTTP/1.1 200 OK\r\n" + date + text + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" + big +
             "\r\n0\r\n\r\n",
         true},
        {"HTTP/1.0 without length", makeRequest("GET", 0, {{"Connection", "keep-alive"}}), nullptr, big,
         "HTTP/1.0 200 OK\r\n" + date + text + "\r\n" + big, true},
    };
    OutgoingReply reply;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // The case named "empty" still makes one write, of zero bytes, which must give the same
        // head as no write at all.
        EXPECT_EQ(frame(reply, c.request, {c.body}, c.handler, kDate), c.expected);
        // The ending is settled while the reply is processed, so it is read after frame() has run.
        EXPECT_EQ(reply.ending().closes(), c.close);
    }
}

// The handler's fields are written in order of name, not in the order they were set. Its
// Content-Type stands among them and takes the place of the default one.
TEST(OutgoingReply, HandlerFieldsAreSortedCleanedAndComeFirst) {
    OutgoingReply reply;
    Request request = makeRequest("GET", 1);
    std::string out = frame(reply, request, {"x"}, [](OutgoingReply &r) {
        // The blanks at both ends go, and CR and LF each become a space, which gives "two  lines"
        // with two spaces. A line break left in the value would start a new line in the head.
        r.setHeader("X-B", "  two\r\nlines \t");
        r.setHeader("Content-Type", "text/html");
        r.setHeader("A-First", "1");
        r.setStatus(404);
    });
    EXPECT_EQ(out, "HTTP/1.1 404 Not Found\r\nA-First: 1\r\nContent-Type: text/html\r\nX-B: two  lines\r\n"
                   "Date: DATE\r\nContent-Length: 1\r\n\r\nx");
}

// Written out without frame(), whose hook runs before the writes. The four bytes of "body" are
// still in the buffer when the late calls come, so it is the write itself that fixes status and
// fields, not the sending.
TEST(OutgoingReply, StatusAndFieldsAfterTheFirstWriteAreIgnored) {
    OutgoingReply reply;
    Request request = makeRequest("GET", 1);
    text::ByteBuffer scratch;
    reply.reset(request, false, scratch);
    (void)reply.write("body");
    reply.setStatus(500);
    reply.setHeader("X-Late", "1");
    reply.finishHandler();
    (void)reply.commit();
    reply.applyDiscard(DiscardOutcome::notNeeded);
    text::ByteBuffer emitted;
    reply.emit("DATE", emitted);
    const std::string out(emitted.view());
    // The status line with its CR and LF is 17 bytes long.
    EXPECT_EQ(out.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(out.find("X-Late"), std::string::npos);
}

// One reply object after another, as a pooled request state serves them: each starts as 200 in
// its own request's version, whatever the reply before it was.
TEST(OutgoingReply, EachReplyStartsAs200InItsRequestsVersion) {
    OutgoingReply reply;
    const Request http11 = makeRequest("GET", 1);
    const Request http10 = makeRequest("GET", 0);
    // Cuts the reply before its first CRLF.
    const auto statusLine = [](const std::string &out) { return out.substr(0, out.find("\r\n")); };
    const auto notFound = [](OutgoingReply &r) { r.setStatus(404); };
    // The calls alternate between plain and 404 replies and then switch version, so a status line
    // kept from the reply before would differ from the expected one.
    EXPECT_EQ(statusLine(frame(reply, http11, {"x"})), "HTTP/1.1 200 OK");
    EXPECT_EQ(statusLine(frame(reply, http11, {"x"}, notFound)), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(statusLine(frame(reply, http11, {"x"})), "HTTP/1.1 200 OK");
    EXPECT_EQ(statusLine(frame(reply, http10, {"x"})), "HTTP/1.0 200 OK");
    EXPECT_EQ(statusLine(frame(reply, http10, {"x"}, notFound)), "HTTP/1.0 404 Not Found");
    EXPECT_EQ(statusLine(frame(reply, http10, {"x"})), "HTTP/1.0 200 OK");
    EXPECT_EQ(statusLine(frame(reply, http11, {"x"})), "HTTP/1.1 200 OK");

    // A rejection is emitted straight away, with no writes and no commit. Its reason text replaces
    // the usual phrase for 400.
    reply.reject(RejectKind::missingHost);
    text::ByteBuffer rejected;
    reply.emit("DATE", rejected);
    EXPECT_EQ(statusLine(std::string(rejected.view())), "HTTP/1.1 400 Bad Request: missing required Host header");
    EXPECT_EQ(statusLine(frame(reply, http11, {"x"})), "HTTP/1.1 200 OK");
    // This rejection is never emitted; the reset at the start of the next frame() must still clear
    // it.
    reply.reject(RejectKind::badRequest);
    EXPECT_EQ(statusLine(frame(reply, http10, {"x"})), "HTTP/1.0 200 OK");
}

// For GET, no writes mean a body known to be empty. For HEAD they don't tell how long the body of
// a GET would be, so the length is left out and not given as 0.
TEST(OutgoingReply, EmptyRepliesGetLengthZeroExceptHead) {
    OutgoingReply reply;
    Request get = makeRequest("GET", 1);
    EXPECT_EQ(frame(reply, get, {}), "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n");
    Request head = makeRequest("HEAD", 1);
    EXPECT_EQ(frame(reply, head, {}), "HTTP/1.1 200 OK\r\nDate: DATE\r\n\r\n");
}

TEST(OutgoingReply, HeadGetsTheFieldsOfGetWithoutTheBody) {
    OutgoingReply reply;
    Request head = makeRequest("HEAD", 1);
    // The length counts the bytes the handler wrote, 11 here, though none of them is sent.
    EXPECT_EQ(frame(reply, head, {"Hello, \"/x\""}),
              "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 11\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
}

// An HTTP/1.0 client can find the end of a body only by its length or by the end of the
// connection. The 5-byte body fits the buffer and gets a length, so keep-alive is granted; 3000
// bytes overflow it, so the same request gets no Connection field and the connection closes.
TEST(OutgoingReply, Http10KeepAliveOnlyWithAKnownLength) {
    OutgoingReply reply;
    Request request = makeRequest("GET", 0, {{"Connection", "keep-alive"}});
    std::string fixed = frame(reply, request, {"short"});
    EXPECT_NE(fixed.find("\r\nConnection: keep-alive\r\n"), std::string::npos);
    EXPECT_FALSE(reply.ending().closes());
    std::string open = frame(reply, request, {std::string(3000, 'z')});
    EXPECT_EQ(open.find("Connection"), std::string::npos);
    EXPECT_TRUE(reply.ending().closes());
}

TEST(OutgoingReply, TooLargeBodyAddsCloseForHttp10Too) {
    OutgoingReply reply;
    Request request = makeRequest("POST", 0, {{"Connection", "keep-alive"}});
    // Keep-alive together with a request body is what makes commit() return true: the unread body
    // has to be out of the way before the next request can be read.
    request.body = BodyFraming{BodyKind::contentLength, 300000};
    text::ByteBuffer scratch;
    reply.reset(request, false, scratch);
    (void)reply.write("x");
    reply.finishHandler();
    EXPECT_TRUE(reply.commit()); // keep-alive with a body: the caller discards it
    // The outcome must be given before emit, because it decides the Connection field in the head.
    // The test states it by hand; no body is read here.
    reply.applyDiscard(DiscardOutcome::tooLarge);
    text::ByteBuffer emitted;
    reply.emit("DATE", emitted);
    const std::string out(emitted.view());
    EXPECT_EQ(out, "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Length: 1\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Connection: close\r\n\r\nx");
    EXPECT_TRUE(reply.ending().closes());
    // The reply asks for lingering here, unlike after a failed discard, which closes as well but
    // doesn't linger.
    EXPECT_TRUE(reply.ending().lingers());
}

TEST(OutgoingReply, FailedDiscardClosesWithoutAddingAKeepAlive) {
    OutgoingReply reply;
    Request request = makeRequest("POST", 0, {{"Connection", "keep-alive"}});
    // The one-byte reply has a known length, so this request would otherwise get "Connection:
    // keep-alive". The failed discard must take that away and put no "Connection: close" in its
    // place.
    request.body = BodyFraming{BodyKind::contentLength, 10};
    text::ByteBuffer scratch;
    reply.reset(request, false, scratch);
    (void)reply.write("x");
    reply.finishHandler();
    EXPECT_TRUE(reply.commit());
    reply.applyDiscard(DiscardOutcome::failed);
    text::ByteBuffer emitted;
    reply.emit("DATE", emitted);
    const std::string out(emitted.view());
    EXPECT_EQ(out.find("Connection"), std::string::npos);
    EXPECT_TRUE(reply.ending().closes());
    EXPECT_FALSE(reply.ending().lingers());
}

// A body built in the scratch buffer and written whole is taken, not copied: the reply is the one
// that a copied write of the same bytes gives, on each side of the response buffer's size, and so
// is one with a write after it.
TEST(OutgoingReply, ABodyTakenFromTheScratchIsFramedAsACopiedOne) {
    const Request request = makeRequest("GET", 1);
    // The lengths lie just below, at and just above the 2048-byte buffer, and past twice its size.
    // With "after" added, 2047 bytes become 2052, so a body that fits alone overflows through the
    // second write.
    for (const std::size_t length : {1u, 15u, 2047u, 2048u, 2049u, 4097u})
        for (const bool writeAfter : {false, true}) {
            SCOPED_TRACE(testing::Message() << length << (writeAfter ? " and a write after it" : ""));
            const std::string body(length, 'g');
            std::vector<std::string> writes = {body};
            if (writeAfter)
                writes.push_back("after");
            // The copied reply sets the expected bytes: its writes come from a separate string and
            // not from the scratch buffer.
            OutgoingReply copied;
            const std::string expected = frame(copied, request, writes);

            OutgoingReply taken;
            // As the body can be taken without a copy, its bytes may still be read from here
            // during emit, so the buffer must live until then.
            text::ByteBuffer scratch;
            taken.reset(request, false, scratch);
            taken.scratch().append(body);
            // The view covers the scratch buffer from its start to its end, which is the condition
            // for taking the body.
            EXPECT_EQ(taken.write(taken.scratch().view()).written, length);
            if (writeAfter) {
                EXPECT_EQ(taken.write("after").written, 5u);
            }
            taken.finishHandler();
            // Since commit() returns false, emit may follow without a call to applyDiscard; the
            // bytes must still equal those of frame(), which passes notNeeded.
            EXPECT_FALSE(taken.commit());
            text::ByteBuffer emitted;
            taken.emit("DATE", emitted);
            EXPECT_EQ(emitted.view(), expected);
        }
}

} // namespace
} // namespace greeter::http1
