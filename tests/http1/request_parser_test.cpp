/*
 * Checks how parseRequest turns the head of an HTTP/1 request into a Request or a rejection, and
 * the exact bytes rejectionReply gives for a rejection. Table tests send inputs through parseWhole
 * and compare the snapshot it returns; tests that deliver pieces, reuse a request or look at the
 * buffer call parseRequest directly. ParserState and Request carry over between calls: after an
 * incomplete result the next call brings all the bytes so far again, and after a complete one the
 * same pair takes the next request. The parser writes into the buffer and the parsed fields are
 * views into it, so a buffer has to live until its result has been read or copied into a snapshot.
 */
#include "http1/request_parser.h"
#include "http1/request_snapshot.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace greeter::http1 {
namespace {

using namespace std::string_literals;

// One parse of the whole of bytes in a single call, in a buffer of exactly that size.
RequestSnapshot parseWhole(const std::string &bytes, bool ended = false, bool afterPost = false) {
    // A private copy, because the parser takes a writable span and rebuilds field names and values
    // in place; the caller's string stays as written and can be parsed again.
    std::vector<char> buffer(bytes.begin(), bytes.end());
    ParserState state;
    Request request;
    const ParseResult r = parseRequest(buffer, ended, afterPost, state, request);
    EXPECT_LE(r.consumed, buffer.size());
    // Taken while buffer is still alive. The request's fields point into it, and the callers
    // compare the snapshot after this function has returned.
    return snapshotOf(r, request);
}

// The same bytes delivered one at a time; every call gets a freshly allocated buffer holding the
// bytes so far, so views kept from an earlier call would dangle. Stops at the first final status.
RequestSnapshot parseByteByByte(const std::string &bytes, bool ended = false, bool afterPost = false) {
    // Declared outside the loop, so that a scan begun on a shorter prefix goes on from where it
    // stopped.
    ParserState state;
    Request request;
    // Runs from the empty prefix up to and including the full length. Empty input therefore still
    // gets one call, and the last call sees all of bytes.
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        std::vector<char> buffer(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        // The end of input is announced only with the last byte, as a connection closing after its
        // final data would show it. Announcing it earlier would turn an unfinished prefix into a
        // rejection.
        const ParseResult r = parseRequest(buffer, ended && n == bytes.size(), afterPost, state, request);
        if (r.status != ParseStatus::incomplete)
            return snapshotOf(r, request);
    }
    // Reached when the whole input is still incomplete. The default snapshot has to equal what
    // snapshotOf gives for an incomplete parse, because the stray line end cases compare this
    // result with parseWhole's.
    return RequestSnapshot{};
}

// Leaves the other members at their defaults, so a test that compares a whole snapshot with this
// one expects the rejection to carry no parsed parts.
RequestSnapshot rejected(RejectKind kind) {
    RequestSnapshot s;
    s.status = ParseStatus::rejected;
    s.rejection = kind;
    return s;
}

// --- Raw rejection replies ---------------------------------------------------------------------

std::string rawReply(const std::string &statusText, const std::string &body) {
    // There is no Content-Length: the body runs until the connection ends, which the Connection
    // field announces.
    return "HTTP/1.1 " + statusText + "\r\n" + "Content-Type: text/plain; charset=utf-8" + "\r\n" +
           "Connection: close" + "\r\n" + "\r\n" + body;
}

// The expected text is built by rawReply and the expected length is written as a number, so a slip
// in rawReply that matched one in the reply would still show in the length.
TEST(RejectionReply, HasTheExactBytesAndLengthOfEachKind) {
    struct Case {
        RejectKind kind;
        std::string expected;
        std::size_t length;
    };
    // The kind set here is a placeholder; the loop over reasons puts the real one in. The status
    // line and the body both carry the reason, which is why its size counts twice.
    const auto withReason = [](const std::string &reason) {
        const std::string t = "400 Bad Request: " + reason;
        // 107 is 73 bytes of fixed framing plus twice the 17 bytes of "400 Bad Request: ". The 73
        // are 9 for the protocol and its space, 39 and 17 for the two fields, and 8 for four line
        // ends.
        return Case{RejectKind::badRequest, rawReply(t, t), 107 + 2 * reason.size()};
    };
    // Each length is the 73 fixed bytes plus status text plus body: 73 + 35 + 35 = 143, 73 + 19 +
    // 29 = 121 and 73 + 15 + 15 = 103. In the 501 reply the body differs from the status text, so
    // the two parts are given separately.
    std::vector<Case> cases = {
        {RejectKind::headerTooLarge,
         rawReply("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"), 143},
        {RejectKind::notImplemented, rawReply("501 Not Implemented", "Unsupported transfer encoding"), 121},
        {RejectKind::badRequest, rawReply("400 Bad Request", "400 Bad Request"), 103},
    };
    const std::pair<RejectKind, std::string> reasons[] = {
        {RejectKind::unsupportedVersion, "unsupported protocol version"},
        {RejectKind::missingHost, "missing required Host header"},
        {RejectKind::tooManyHosts, "too many Host headers"},
        {RejectKind::malformedHost, "malformed Host header"},
        {RejectKind::invalidHeaderName, "invalid header name"},
        {RejectKind::invalidHeaderValue, "invalid header value"},
    };
    // A new kind whose reply is a 400 with a reason needs just a row in reasons; a reply of
    // another shape has to go into cases directly, with its own length.
    for (const auto &[kind, reason] : reasons) {
        Case c = withReason(reason);
        c.kind = kind;
        cases.push_back(c);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(rejectName(c.kind));
        EXPECT_EQ(rejectionReply(c.kind), c.expected);
        EXPECT_EQ(rejectionReply(c.kind).size(), c.length);
    }
    // Pins one reasoned reply to a plain number: the reason has 28 bytes, so 107 + 2 * 28 = 163.
    // This holds the formula in withReason to a fixed value.
    EXPECT_EQ(rejectionReply(RejectKind::missingHost).size(), 163u);
}

// --- Outcomes of whole requests ----------------------------------------------------------------

struct OutcomeCase {
    // Shown through SCOPED_TRACE when a check fails, so it should tell one row from the others.
    const char *name;
    // A std::string and not a C string, so the row with a zero byte, written with the s suffix,
    // keeps the bytes after it.
    std::string bytes;
    ParseStatus status;
    // A rejected row that names no kind expects the plain 400. The value is not looked at for rows
    // with another status.
    RejectKind rejection = RejectKind::badRequest;
    // True when the input ends after bytes. It follows rejection in the aggregate, so a row that
    // sets it has to name a kind as well, even the one that expects endWithoutReply.
    bool ended = false;
};

constexpr auto kComplete = ParseStatus::complete;
constexpr auto kRejected = ParseStatus::rejected;

// Two tests walk this table, one parsing each row in a single call and one byte by byte, so a new
// row must hold for both. The table is built on first use and the reference stays good for the
// rest of the run.
const std::vector<OutcomeCase> &outcomeCases() {
    // Rows with two faults fix the order of the checks: body framing first, then the version, then
    // Host, then field names. A bad coding at HTTP/2.0 gives notImplemented, HTTP/2.0 without Host
    // gives unsupportedVersion, and "Host : h" alone gives missingHost, turning into
    // invalidHeaderName only once a correct Host stands beside it. With HEAD a Content-Length
    // passes only as the exact text "0", so "00" is rejected there.
    static const std::vector<OutcomeCase> cases = {
        // Request line.
        {"simple request", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", kComplete},
        {"lower-case method", "get / HTTP/1.1\r\nHost: h\r\n\r\n", kComplete},
        {"one space only", "GET /\r\nHost: h\r\n\r\n", kRejected},
        {"two spaces after the method", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", kRejected},
        {"space after the version", "GET / HTTP/1.1 \r\nHost: h\r\n\r\n", kRejected},
        {"tab does not separate", "GET\t/ HTTP/1.1\r\nHost: h\r\n\r\n", kRejected},
        {"empty request line", "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", kRejected},
        {"method with a non-token byte", "G@T / HTTP/1.1\r\nHost: h\r\n\r\n", kRejected},
        {"method with a non-token byte first", "@ET / HTTP/1.1\r\nHost: h\r\n\r\n", kRejected},
        {"method with a non-token byte last", "GE@ / HTTP/1.1\r\nHost: h\r\n\r\n", kRejected},
        {"method of one byte", "G / HTTP/1.1\r\nHost: h\r\n\r\n", kComplete},
        {"method of one non-token byte", "@ / HTTP/1.1\r\nHost: h\r\n\r\n", kRejected},
        {"empty method", " / HTTP/1.1\r\nHost: h\r\n\r\n", kRejected},
        {"line without its end, then the end of input", "GET / HTTP/1.1", kRejected, RejectKind::badRequest, true},
        {"bad line rejected before the block arrives", "GET /%zz HTTP/1.1\r\n", kRejected},

        // Version texts.
        {"HTTP/1.2 is served", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", kComplete},
        {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", kComplete},
        {"HTTP/2.0 with GET", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", kRejected, RejectKind::unsupportedVersion},
        {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: h\r\n\r\n", kRejected, RejectKind::unsupportedVersion},
        {"HTTP/3.0", "GET / HTTP/3.0\r\n\r\n", kRejected, RejectKind::unsupportedVersion},
        {"lower-case http", "GET / http/1.1\r\nHost: h\r\n\r\n", kRejected},
        {"no minor number", "GET / HTTP/1\r\nHost: h\r\n\r\n", kRejected},
        {"empty major number", "GET / HTTP/.1\r\nHost: h\r\n\r\n", kRejected},
        {"letters in the minor number", "GET / HTTP/1.x\r\nHost: h\r\n\r\n", kRejected},
        {"second dot", "GET / HTTP/1.1.1\r\nHost: h\r\n\r\n", kRejected},
        {"minor at the limit", "GET / HTTP/1.1000000\r\nHost: h\r\n\r\n", kComplete},
        {"minor above the limit", "GET / HTTP/1.1000001\r\nHost: h\r\n\r\n", kRejected},
        {"signed numbers", "GET / HTTP/+1.-0\r\n\r\n", kComplete},
        {"negative major", "GET / HTTP/-1.0\r\n\r\n", kRejected},
        {"version text with a space", "GET / HTTP/1 .1\r\n\r\n", kRejected},

        // Targets.
        {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", kRejected},
        {"short escape", "GET /%4 HTTP/1.1\r\nHost: h\r\n\r\n", kRejected},
        {"no slash and no scheme", "GET abc HTTP/1.1\r\nHost: h\r\n\r\n", kRejected},
        {"tab in the target", "GET /a\tb HTTP/1.1\r\nHost: h\r\n\r\n", kRejected},
        {"colon first in the target", "GET :x HTTP/1.1\r\nHost: h\r\n\r\n", kRejected},
        {"CONNECT authority without Host", "CONNECT h:443 HTTP/1.1\r\n\r\n", kComplete},
        {"CONNECT with an empty target", "CONNECT  HTTP/1.1\r\n\r\n", kComplete},
        {"CONNECT with a bad port", "CONNECT h:x HTTP/1.1\r\n\r\n", kRejected},

        // Header block structure.
        {"first field line begins with a space", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", kRejected},
        {"first field line begins with a tab", "GET / HTTP/1.1\r\n\tHost: h\r\n\r\n", kRejected},
        {"field line without a colon", "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", kRejected},
        {"colon only in a continuation line", "GET / HTTP/1.0\r\nFoo\r\n :bar\r\n\r\n", kRejected,
         RejectKind::invalidHeaderName},
        {"field line beginning with a colon is ignored", "GET / HTTP/1.1\r\nHost: h\r\n: x\r\n\r\n", kComplete},
        {"input ends inside the block", "GET / HTTP/1.1\r\nHost: h\r\n", kRejected, RejectKind::badRequest, true},
        {"input ends inside a field line", "GET / HTTP/1.1\r\nHost: h", kRejected, RejectKind::badRequest, true},
        {"input ends after a CR", "GET / HTTP/1.1\r\nHost: h\r\n\r", kRejected, RejectKind::badRequest, true},
        {"bare CR line is not the end", "GET / HTTP/1.1\r\nHost: h\r\n\r\r\n\r\n", kRejected},

        // Host.
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", kRejected, RejectKind::missingHost},
        {"Host twice, names differing in case", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", kRejected,
         RejectKind::tooManyHosts},
        {"Host twice at HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", kRejected, RejectKind::tooManyHosts},
        {"space inside the Host value", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", kRejected, RejectKind::malformedHost},
        {"non-ASCII Host value", "GET / HTTP/1.1\r\nHost: \xc3\xa9\r\n\r\n", kRejected, RejectKind::malformedHost},
        {"empty Host value", "GET / HTTP/1.1\r\nHost:\r\n\r\n", kComplete},
        {"Host with every allowed mark", "GET / HTTP/1.1\r\nHost: a!$%&'()*+,-.:;=[]_~9\r\n\r\n", kComplete},
        {"only Host line has a space before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", kRejected,
         RejectKind::missingHost},
        {"that line beside a correct Host", "GET / HTTP/1.1\r\nHost : h\r\nHost: h\r\n\r\n", kRejected,
         RejectKind::invalidHeaderName},
        {"Host in another case is Host", "GET / HTTP/1.1\r\nhOST: a b\r\n\r\n", kRejected, RejectKind::malformedHost},
        {"another four-letter name is not Host", "GET / HTTP/1.1\r\nHast: h\r\n\r\n", kRejected,
         RejectKind::missingHost},
        {"Host value joined from a continuation line", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", kRejected,
         RejectKind::malformedHost},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", kComplete},
        {"preface with a field", "PRI * HTTP/2.0\r\nX: y\r\n\r\n", kRejected, RejectKind::missingHost},
        {"preface with another version text", "PRI * HTTP/2.00\r\n\r\n", kRejected, RejectKind::missingHost},
        {"PRI with another target", "PRI / HTTP/2.0\r\nHost: h\r\n\r\n", kRejected, RejectKind::unsupportedVersion},
        {"version check comes before Host", "GET / HTTP/2.0\r\n\r\n", kRejected, RejectKind::unsupportedVersion},

        // Field names and values.
        {"NUL in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n"s, kRejected, RejectKind::invalidHeaderValue},
        {"DEL in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\x7f\r\n\r\n", kRejected, RejectKind::invalidHeaderValue},
        {"CR before the line end stays in the value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\r\n\r\n", kRejected,
         RejectKind::invalidHeaderValue},
        {"bare CR in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", kRejected,
         RejectKind::invalidHeaderValue},
        {"tab inside a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\tb\r\n\r\n", kComplete},
        {"non-ASCII value", "GET / HTTP/1.1\r\nHost: h\r\nX: \xff\x80\r\n\r\n", kComplete},
        {"non-token name", "GET / HTTP/1.1\r\nHost: h\r\nX@Y: a\r\n\r\n", kRejected, RejectKind::invalidHeaderName},
        {"a CR where Content-Length has its dash", "POST / HTTP/1.1\r\nHost: h\r\nContent\rLength: x\r\n\r\n",
         kRejected, RejectKind::invalidHeaderName},
        {"non-ASCII name", "GET / HTTP/1.1\r\nHost: h\r\n\xc3\xa9: a\r\n\r\n", kRejected,
         RejectKind::invalidHeaderName},

        // Transfer-Encoding.
        {"gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", kRejected,
         RejectKind::notImplemented},
        {"gzip under a name in lower case", "POST / HTTP/1.1\r\nHost: h\r\ntransfer-encoding: gzip\r\n\r\n", kRejected,
         RejectKind::notImplemented},
        {"chunked twice", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", kRejected},
        {"empty coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n\r\n", kRejected,
         RejectKind::notImplemented},
        {"trailing comma", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked,\r\n\r\n", kRejected,
         RejectKind::notImplemented},
        {"chunked then gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", kRejected,
         RejectKind::notImplemented},
        {"identity ends the scan", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity, gzip\r\n\r\n",
         kComplete},
        {"gzip at HTTP/1.0 is ignored", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", kComplete},
        {"gzip at HTTP/0.0 is checked", "POST / HTTP/0.0\r\nTransfer-Encoding: gzip\r\n\r\n", kRejected,
         RejectKind::notImplemented},
        {"gzip at HTTP/0.9 is ignored", "POST / HTTP/0.9\r\nTransfer-Encoding: gzip\r\n\r\n", kRejected,
         RejectKind::unsupportedVersion},
        {"only the first line counts",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: gzip\r\n\r\n",
         kComplete},
        {"coding failure comes before the version check", "POST / HTTP/2.0\r\nTransfer-Encoding: br\r\n\r\n", kRejected,
         RejectKind::notImplemented},

        // Content-Length.
        {"two equal values", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", kComplete},
        {"two different values", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
         kRejected},
        {"letters", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n", kRejected},
        {"negative", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", kRejected},
        {"minus zero", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -0\r\n\r\n", kRejected},
        {"minus zeros", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -00\r\n\r\n", kRejected},
        {"minus five", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -5\r\n\r\n", kRejected},
        {"plus zero", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +0\r\n\r\n", kComplete},
        {"plus five", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +5\r\n\r\n", kComplete},
        {"two signs", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +-0\r\n\r\n", kRejected},
        {"sign only", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +\r\n\r\n", kRejected},
        {"above 64 bits", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775808\r\n\r\n", kRejected},
        {"HEAD with 0", "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", kComplete},
        {"HEAD with 1", "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\n", kRejected},
        {"HEAD with 00", "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length: 00\r\n\r\n", kRejected},
        {"HEAD with 0 and a blank continuation", "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n \r\n\r\n",
         kRejected},
        {"HEAD with an empty value", "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n", kRejected},
        {"framing failure comes before Host", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", kRejected},

        // Trailer.
        {"chunked with Trailer Content-Length",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: Content-Length\r\n\r\n", kRejected},
        {"chunked with a forbidden trailer in a list",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: X-A, transfer-encoding \r\n\r\n",
         kRejected},
        {"chunked with Trailer naming Trailer",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: x\r\nTrailer: TRAILER\r\n\r\n",
         kRejected},
        {"chunked with allowed trailers",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: X-A, Content-MD5\r\n\r\n", kComplete},
        {"Trailer without chunking is left alone", "POST / HTTP/1.1\r\nHost: h\r\nTrailer: Content-Length\r\n\r\n",
         kComplete},

        // End without reply.
        {"nothing at all", "", ParseStatus::endWithoutReply, RejectKind::badRequest, true},
    };
    return cases;
}

// A row's bytes may run past the point where the outcome is known: a bad request line is rejected
// though no header block follows, and the HTTP/2 preface is complete at its first empty line.
TEST(ParseRequest, GivesTheOutcomeOfEachCase) {
    for (const OutcomeCase &c : outcomeCases()) {
        SCOPED_TRACE(c.name);
        const RequestSnapshot s = parseWhole(c.bytes, c.ended);
        EXPECT_EQ(s.status, c.status) << describe(s);
        // The kind means something only for a rejection, so the rows for other outcomes do not
        // have it compared.
        if (c.status == ParseStatus::rejected) {
            EXPECT_EQ(s.rejection, c.rejection) << describe(s);
        }
    }
}

// Request lines and Host values of every length up to a few vector widths, with the byte that
// matters at the start, in the middle and at the end: the outcome may not depend on where that
// byte falls.
TEST(ParseRequest, SplitsRequestLinesOfEveryLength) {
    // Scanners that work on blocks of bytes tend to fail at block edges or in the leftover tail.
    // Going through 50 consecutive lengths puts the separators on both sides of such edges.
    for (std::size_t length = 1; length <= 50; ++length) {
        // The slash counts towards the length, so length 1 is the bare "/" and length 4 is "/xxx".
        const std::string target = "/" + std::string(length - 1, 'x');
        SCOPED_TRACE(target);
        const RequestSnapshot whole = parseWhole("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
        // Fatal, since the comparisons below would say nothing useful about a request that was not
        // accepted.
        ASSERT_EQ(whole.status, ParseStatus::complete);
        EXPECT_EQ(whole.method, "GET");
        EXPECT_EQ(whole.target, target);
        EXPECT_EQ(whole.path, target);
        EXPECT_EQ(whole.versionText, "HTTP/1.1");
        // No second space: the line is cut short.
        EXPECT_EQ(parseWhole("GET " + target + "\r\nHost: h\r\n\r\n").status, ParseStatus::rejected);
        // A space inside the target ends it there, and the rest is no version.
        for (const std::size_t at : {std::size_t{1}, length / 2, length - 1}) {
            // Position 0 would replace the slash and test something else, and position 1 lies
            // outside a target of length 1. For length 1 all three positions are skipped.
            if (at == 0 || at >= length)
                continue;
            std::string split = target;
            // With length 4 and position 2 the line becomes "GET /x x HTTP/1.1". The target ends
            // at "/x", and the text after the second space, "x HTTP/1.1", is no version, which
            // gives the plain 400.
            split[at] = ' ';
            EXPECT_EQ(parseWhole("GET " + split + " HTTP/1.1\r\nHost: h\r\n\r\n"), rejected(RejectKind::badRequest))
                << "space at " << at;
        }
    }
}

// Tries each byte value at the start, middle and end of Host values from 1 to 40 bytes. One wrong
// byte has to be found wherever it stands, and an allowed one must not be refused because of its
// place.
TEST(ParseRequest, ChecksEveryByteOfHostValuesOfEveryLength) {
    // uri-host and port (RFC 9110 7.2, RFC 3986 3.2.2 and 3.2.3), with "%" of an escape.
    std::string allowed = "!$%&'()*+,-.:;=[]_~";
    // Adds each letter in both cases. The cast is needed because the sum is an int, which the
    // braces would refuse to narrow to char.
    for (char c = 'a'; c <= 'z'; ++c)
        allowed += {c, static_cast<char>(c - 'a' + 'A')};
    for (char c = '0'; c <= '9'; ++c)
        allowed += c;
    for (std::size_t length = 1; length <= 40; ++length) {
        // The counter is an int because no 8-bit type can hold 256, the value that ends the loop;
        // it also prints as a number in the failure message.
        for (int b = 0; b < 256; ++b) {
            const char c = static_cast<char>(b);
            if (c == '\r' || c == '\n' || c == ' ' || c == '\t') // these end or trim the value
                continue;
            // For length 40 the positions are 0, 20 and 39. For length 1 all three are 0, which
            // merely repeats the same parse.
            for (const std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
                std::string host(length, 'a');
                host[at] = c;
                const RequestSnapshot s = parseWhole("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
                // Zero and DEL are not in allowed, so they are expected as malformedHost and not
                // as invalidHeaderValue: the Host check comes before the general check of field
                // values.
                if (allowed.find(c) != std::string::npos) {
                    EXPECT_EQ(s.status, ParseStatus::complete) << "byte " << b << " at " << at << " of " << length;
                    // The value has to come back byte for byte, with no change of letter case and
                    // no decoding of "%".
                    EXPECT_EQ(s.host, host);
                } else {
                    EXPECT_EQ(s, rejected(RejectKind::malformedHost))
                        << "byte " << b << " at " << at << " of " << length;
                }
            }
        }
    }
}

// Where the network cuts the input must not show in the result. A parse that decided too early on
// a prefix, or lost its place between calls, would differ here from the single call.
TEST(ParseRequest, GivesTheSameOutcomeWhenBytesArriveOneByOne) {
    for (const OutcomeCase &c : outcomeCases()) {
        SCOPED_TRACE(c.name);
        // The whole parse serves as the reference. Whether it is right in itself is checked
        // against the table by GivesTheOutcomeOfEachCase.
        const RequestSnapshot whole = parseWhole(c.bytes, c.ended);
        const RequestSnapshot pieces = parseByteByByte(c.bytes, c.ended);
        // Covers rows that finish before their last byte too. The preface row is complete after 18
        // bytes, ahead of its "SM" bytes, and the single call has to give the same snapshot
        // although it sees them.
        EXPECT_TRUE(whole == pieces) << describe(whole) << " vs " << describe(pieces);
    }
}

// A field line cannot be judged until the next line has begun, because that line may continue it.
// "NoColon" has to wait for this reason: in the outcome table "Foo" followed by " :bar" gets its
// colon from the continuation and fails as invalidHeaderName instead.
TEST(ParseRequest, WaitsWithoutTheEndOfInput) {
    const std::pair<const char *, std::string> cases[] = {
        {"no bytes", ""},
        {"a request line", "GET / HTTP/1.1\r\n"},
        {"a field line whose next line has not begun", "GET / HTTP/1.1\r\nNoColon\r\n"},
        {"a continuation that may follow", "GET / HTTP/1.1\r\nHost: h\r\n"},
        {"half a line end", "GET / HTTP/1.1\r\nHost: h\r\n\r"},
    };
    for (const auto &[name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(parseWhole(bytes).status, ParseStatus::incomplete);
    }
}

// --- Parsed fields -----------------------------------------------------------------------------

using Fields = std::vector<std::pair<std::string, std::string>>;

struct FieldsCase {
    const char *name;
    // The block includes its closing empty line. HTTP/1.0 needs no Host, so the parsed fields are
    // exactly those written here.
    std::string block; // after "GET / HTTP/1.0\r\n"
    // In order of arrival, repeats included, because the comparison is of whole vectors.
    Fields fields;
};

TEST(ParseRequest, BuildsFieldsWithCanonicalNamesAndJoinedLines) {
    // In the canonical form the first letter of a name and a letter after a dash become capitals
    // and other letters small. A digit or underscore starts no new word, so "1ABC" gives "1abc"
    // and "foo_BAR" gives "Foo_bar". A continuation is trimmed and joined with one space: "b" and
    // a blank line give "b " with that space kept, while an empty value continued by "b" gives
    // just "b".
    const FieldsCase cases[] = {
        {"values trimmed at both ends", "A: \t b c \t\r\n\r\n", {{"A", "b c"}}},
        {"no space after the colon", "A:b\r\n\r\n", {{"A", "b"}}},
        {"empty value", "A:\r\n\r\n", {{"A", ""}}},
        {"continuation line", "A: b\r\n c\r\n\r\n", {{"A", "b c"}}},
        {"continuation lines trimmed", "A: b  \r\n \t c \t\r\n\td\r\n\r\n", {{"A", "b c d"}}},
        {"continuation of blanks adds one space", "A: b\r\n \t \r\n\r\n", {{"A", "b "}}},
        {"continuation after an empty value", "A:\r\n b\r\n\r\n", {{"A", "b"}}},
        {"bare LF line ends", "A: b\n c\nD: e\n\n", {{"A", "b c"}, {"D", "e"}}},
        {"canonical names",
         "content-LENGTH: 0\r\nx-FOO-bar: 1\r\nHOST: h\r\n\r\n",
         {{"Content-Length", "0"}, {"X-Foo-Bar", "1"}, {"Host", "h"}}},
        {"canonical names of up to 16 bytes and longer",
         "x-0123456789-abc: 1\r\nX-0123456789-ABCD: 2\r\nuSER-aGENT: 3\r\nzz:\r\n\r\n",
         {{"X-0123456789-Abc", "1"}, {"X-0123456789-Abcd", "2"}, {"User-Agent", "3"}, {"Zz", ""}}},
        {"canonical form only changes letters",
         "1ABC: 1\r\nfoo_BAR: 2\r\n-x: 3\r\na--b: 4\r\n\r\n",
         {{"1abc", "1"}, {"Foo_bar", "2"}, {"-X", "3"}, {"A--B", "4"}}},
        {"empty name ignored", ": x\r\nA: b\r\n:\r\n\r\n", {{"A", "b"}}},
        {"arrival order kept, repeats kept", "B: 1\r\nA: 2\r\nb: 3\r\n\r\n", {{"B", "1"}, {"A", "2"}, {"B", "3"}}},
        {"first colon splits", "A: b:c: d\r\n\r\n", {{"A", "b:c: d"}}},
    };
    for (const FieldsCase &c : cases) {
        SCOPED_TRACE(c.name);
        const RequestSnapshot s = parseWhole("GET / HTTP/1.0\r\n" + c.block);
        ASSERT_EQ(s.status, ParseStatus::complete) << describe(s);
        EXPECT_EQ(s.fields, c.fields) << describe(s);
        // 16 is the length of "GET / HTTP/1.0" with its CR LF, so the parse has to end exactly
        // after the block's empty line, with bare LF line ends as well.
        EXPECT_EQ(s.consumed, 16 + c.block.size());
    }
}

// Calls the parser directly because it needs the buffer afterwards, both to compare addresses and
// to see which bytes were changed.
TEST(ParseRequest, StoresRebuiltFieldsInPlaceAndLeavesTheRequestLineAsSent) {
    // "BODY" stands for whatever follows the head. The target has an escape and the field has a
    // small-letter name and a continuation, so decoding, renaming and joining all take place in
    // one parse.
    std::string bytes = "get /A%41 HTTP/1.0\r\nx-a: b\r\n c\r\n\r\nBODY";
    std::vector<char> buffer(bytes.begin(), bytes.end());
    ParserState state;
    Request request;
    const ParseResult r = parseRequest(buffer, false, false, state, request);
    ASSERT_EQ(r.status, ParseStatus::complete);
    // Fatal, because the lines below index the first field.
    ASSERT_EQ(request.fields.size(), 1u);
    EXPECT_EQ(request.fields[0].name, "X-A");
    // Joining shortens the value: "b", CR LF, space and "c" are five bytes as sent and "b c" is
    // three, so the result fits into the space of the original.
    EXPECT_EQ(request.fields[0].value, "b c");
    // Views into the buffer, within the request's own bytes.
    EXPECT_GE(request.fields[0].value.data(), buffer.data());
    // The end of the value may touch but not pass the end of the consumed bytes; beyond it lies
    // data that belongs to the body or to the next request.
    EXPECT_LE(request.fields[0].value.data() + request.fields[0].value.size(), buffer.data() + r.consumed);
    EXPECT_EQ(request.method, "get");
    EXPECT_EQ(request.target, "/A%41");
    // The decoded path is shorter than the target and differs from it, yet the target above still
    // reads as sent, so decoding must not be written over the request line.
    EXPECT_EQ(request.path, "/AA");
    // 20 bytes is the full request line with its CR LF: 3 for the method, 5 for the target, 8 for
    // the version, 2 spaces and 2 for the line end.
    EXPECT_EQ(std::string(buffer.data(), 20), "get /A%41 HTTP/1.0\r\n");
    // The bytes after the head must come through untouched, since the caller reads them as the
    // body.
    EXPECT_EQ(std::string(buffer.data() + r.consumed, 4), "BODY");
}

TEST(ParseRequest, FillsTheRequestParts) {
    struct Case {
        const char *name;
        std::string bytes;
        // The target and version are expected as sent, while path and the two numbers are derived
        // from them: "HTTP/01.0010" stays that text and gives 1 and 10.
        std::string method, target, versionText;
        int major, minor;
        std::string path;
        // Without a value the target had no question mark; an empty string means that it had one
        // with nothing after it. "/a" and "/a?" differ only here.
        std::optional<std::string> rawQuery;
        // Comes from the target when that has an authority and from the Host field otherwise. It
        // is empty when neither supplies one.
        std::string host;
        std::string scheme;
    };
    const Case cases[] = {
        {"origin form", "GET /world HTTP/1.1\r\nHost: example.com:80\r\n\r\n", "GET", "/world", "HTTP/1.1", 1, 1,
         "/world", std::nullopt, "example.com:80", ""},
        {"query and fragment sign", "GET /a#b?c#d HTTP/1.0\r\n\r\n", "GET", "/a#b?c#d", "HTTP/1.0", 1, 0, "/a#b", "c#d",
         "", ""},
        {"empty query", "GET /a? HTTP/1.0\r\n\r\n", "GET", "/a?", "HTTP/1.0", 1, 0, "/a", "", "", ""},
        {"decoded path", "GET /a%2Fb+c%00 HTTP/1.0\r\n\r\n", "GET", "/a%2Fb+c%00", "HTTP/1.0", 1, 0, "/a/b+c\0"s,
         std::nullopt, "", ""},
        {"absolute form takes its host over the field", "GET HTTP://u@Target:8/x HTTP/1.1\r\nHost: field\r\n\r\n",
         "GET", "HTTP://u@Target:8/x", "HTTP/1.1", 1, 1, "/x", std::nullopt, "Target:8", "http"},
        {"absolute form with an empty authority", "GET http:///x HTTP/1.1\r\nHost: field\r\n\r\n", "GET", "http:///x",
         "HTTP/1.1", 1, 1, "/x", std::nullopt, "", "http"},
        {"absolute form without authority uses the field", "GET http:/x HTTP/1.1\r\nHost: field\r\n\r\n", "GET",
         "http:/x", "HTTP/1.1", 1, 1, "/x", std::nullopt, "field", "http"},
        {"opaque form", "GET mailto:x?y HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "mailto:x?y", "HTTP/1.1", 1, 1, "", "y",
         "h", "mailto"},
        {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS", "*", "HTTP/1.1", 1, 1, "*", std::nullopt, "h",
         ""},
        {"CONNECT authority", "CONNECT h:443 HTTP/1.1\r\n\r\n", "CONNECT", "h:443", "HTTP/1.1", 1, 1, "", std::nullopt,
         "h:443", ""},
        {"CONNECT with a path", "CONNECT /a/../b HTTP/1.1\r\nHost: h\r\n\r\n", "CONNECT", "/a/../b", "HTTP/1.1", 1, 1,
         "/a/../b", std::nullopt, "h", ""},
        {"odd version numbers", "GET / HTTP/01.0010\r\nHost: h\r\n\r\n", "GET", "/", "HTTP/01.0010", 1, 10, "/",
         std::nullopt, "h", ""},
        {"preface", "PRI * HTTP/2.0\r\n\r\n", "PRI", "*", "HTTP/2.0", 2, 0, "*", std::nullopt, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RequestSnapshot s = parseWhole(c.bytes);
        // Fatal for this row, so a rejected input gives one message with its snapshot and not a
        // mismatch for each part.
        ASSERT_EQ(s.status, ParseStatus::complete) << describe(s);
        EXPECT_EQ(s.method, c.method);
        EXPECT_EQ(s.target, c.target);
        EXPECT_EQ(s.versionText, c.versionText);
        EXPECT_EQ(s.major, c.major);
        EXPECT_EQ(s.minor, c.minor);
        EXPECT_EQ(s.path, c.path);
        EXPECT_EQ(s.rawQuery, c.rawQuery);
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.scheme, c.scheme);
        // No row has bytes after its empty line, so the head is the whole input.
        EXPECT_EQ(s.consumed, c.bytes.size());
    }
}

TEST(ParseRequest, DerivesTheBodyFraming) {
    struct Case {
        const char *name;
        std::string fields; // after "<method> / HTTP/1.1\r\nHost: h\r\n"
        const char *method;
        BodyKind kind;
        // Compared only when kind is contentLength; the zeros in the other rows are fillers.
        std::int64_t length;
        Fields contentLengthFields; // what remains of Content-Length and Transfer-Encoding
    };
    // Equal lengths are compared trimmed and merged into one trimmed field: "5" and "5 " leave a
    // single "5", whereas a lone "5 " keeps its space. Under chunked the Content-Length field is
    // removed, but identity means no coding, so there the length counts and both fields stay. The
    // largest value is 2^63 - 1; one more is rejected in the outcome table.
    const Case cases[] = {
        {"no framing fields", "", "GET", BodyKind::none, 0, {}},
        {"Content-Length", "Content-Length: 12\r\n", "POST", BodyKind::contentLength, 12, {{"Content-Length", "12"}}},
        {"Content-Length 0", "Content-Length: 0\r\n", "POST", BodyKind::contentLength, 0, {{"Content-Length", "0"}}},
        {"plus sign", "Content-Length: +5\r\n", "POST", BodyKind::contentLength, 5, {{"Content-Length", "+5"}}},
        {"plus zero", "Content-Length: +0\r\n", "POST", BodyKind::contentLength, 0, {{"Content-Length", "+0"}}},
        {"leading zeros", "Content-Length: 007\r\n", "POST", BodyKind::contentLength, 7, {{"Content-Length", "007"}}},
        {"largest value",
         "Content-Length: 9223372036854775807\r\n",
         "POST",
         BodyKind::contentLength,
         9223372036854775807,
         {{"Content-Length", "9223372036854775807"}}},
        {"equal values count as one, trimmed",
         "Content-Length: 5\r\nX: y\r\nContent-Length: 5\r\n \r\n",
         "POST",
         BodyKind::contentLength,
         5,
         {{"Content-Length", "5"}}},
        {"empty value counts as none", "Content-Length:\r\n", "POST", BodyKind::none, 0, {{"Content-Length", ""}}},
        {"blank continuation is only skipped space",
         "Content-Length:\r\n \r\n",
         "POST",
         BodyKind::none,
         0,
         {{"Content-Length", ""}}},
        {"trailing space from a blank continuation",
         "Content-Length: 5\r\n \r\n",
         "POST",
         BodyKind::contentLength,
         5,
         {{"Content-Length", "5 "}}},
        {"chunked", "Transfer-Encoding: chunked\r\n", "POST", BodyKind::chunked, 0, {{"Transfer-Encoding", "chunked"}}},
        {"chunked in mixed case, Content-Length dropped",
         "Content-Length: 3\r\nTransfer-Encoding: ChUnKeD\r\n",
         "POST",
         BodyKind::chunked,
         0,
         {{"Transfer-Encoding", "ChUnKeD"}}},
        {"chunked then identity",
         "Transfer-Encoding: chunked , identity\r\n",
         "POST",
         BodyKind::chunked,
         0,
         {{"Transfer-Encoding", "chunked , identity"}}},
        {"identity means no coding",
         "Transfer-Encoding: identity\r\nContent-Length: 2\r\n",
         "POST",
         BodyKind::contentLength,
         2,
         {{"Transfer-Encoding", "identity"}, {"Content-Length", "2"}}},
        {"HEAD with Content-Length 0",
         "Content-Length: 0\r\n",
         "HEAD",
         BodyKind::contentLength,
         0,
         {{"Content-Length", "0"}}},
        {"HEAD with two 0",
         "Content-Length: 0\r\nContent-Length:  0\r\n",
         "HEAD",
         BodyKind::contentLength,
         0,
         {{"Content-Length", "0"}}},
        {"HEAD chunked",
         "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n",
         "HEAD",
         BodyKind::chunked,
         0,
         {{"Transfer-Encoding", "chunked"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> buffer;
        // The Host line is the same in all rows, so no row fails for lack of it and only the
        // framing fields vary.
        const std::string bytes = std::string(c.method) + " / HTTP/1.1\r\nHost: h\r\n" + c.fields + "\r\n";
        buffer.assign(bytes.begin(), bytes.end());
        ParserState state;
        Request request;
        const ParseResult r = parseRequest(buffer, false, false, state, request);
        ASSERT_EQ(r.status, ParseStatus::complete);
        EXPECT_EQ(request.body.kind, c.kind);
        // For chunked and for no body there is no length to speak of, so the member is not looked
        // at.
        if (c.kind == BodyKind::contentLength) {
            EXPECT_EQ(request.body.contentLength, c.length);
        }
        // Keeps only the framing fields, in their order, so that Host and fillers such as "X: y"
        // need not be listed in each row. The exact comparison of names works because the parser
        // has already put them into canonical form.
        Fields framing;
        for (const HeaderField &f : request.fields)
            if (f.name == "Content-Length" || f.name == "Transfer-Encoding")
                framing.emplace_back(f.name, f.value);
        EXPECT_EQ(framing, c.contentLengthFields);
    }
}

// The version turns the choice round: at HTTP/1.1 chunked would win and Content-Length would be
// dropped, while at HTTP/1.0 the coding is ignored, its field removed, and the length of 3 frames
// the body.
TEST(ParseRequest, DropsTransferEncodingBelowHttp11) {
    const RequestSnapshot s = parseWhole("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n");
    ASSERT_EQ(s.status, ParseStatus::complete);
    EXPECT_EQ(s.bodyKind, BodyKind::contentLength);
    EXPECT_EQ(s.contentLength, 3);
    EXPECT_EQ(s.fields, (Fields{{"Content-Length", "3"}}));
}

// A framing that a peer in front may read differently marks the request, so that its connection
// is not reused; one that every reader takes alike does not.
TEST(ParseRequest, MarksAmbiguousFraming) {
    struct Case {
        const char *name;
        std::string head; // request line and fields, before the empty line
        BodyKind kind;
        // Expected value of the mark. Note that an ambiguous request is still complete and still
        // gets a body kind; only the mark tells the caller.
        bool ambiguous;
    };
    const std::string post = "POST / HTTP/1.1\r\nHost: h\r\n";
    // The scan of the codings stops at identity: "identity, chunked" gives no coding, while a peer
    // that goes by the last coding sees chunked, so it is marked. "chunked, identity, Chunked" is
    // not marked, because both ways of reading give chunked. A coding next to a Content-Length, a
    // repeated coding line and a coding below HTTP/1.1 are marked as well.
    const Case cases[] = {
        {"no framing fields", post, BodyKind::none, false},
        {"a length", post + "Content-Length: 5\r\n", BodyKind::contentLength, false},
        {"chunked", post + "Transfer-Encoding: chunked\r\n", BodyKind::chunked, false},
        {"chunked in capitals", post + "Transfer-Encoding:  CHUNKED \r\n", BodyKind::chunked, false},
        {"chunked and a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", BodyKind::chunked, true},
        {"two coding lines", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", BodyKind::chunked,
         true},
        {"identity alone", post + "Transfer-Encoding: identity\r\n", BodyKind::none, true},
        {"identity before chunked", post + "Transfer-Encoding: identity, chunked\r\n", BodyKind::none, true},
        {"a coding below 1.1", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n", BodyKind::none, true},
        // The scan stops at identity, but a peer that frames by the last coding does not.
        {"chunked, identity", post + "Transfer-Encoding: chunked, identity\r\n", BodyKind::chunked, true},
        {"chunked,identity,gzip", post + "Transfer-Encoding: chunked,identity,gzip\r\n", BodyKind::chunked, true},
        {"chunked, identity and an empty piece", post + "Transfer-Encoding: chunked, identity,\r\n", BodyKind::chunked,
         true},
        {"chunked, identity, chunked ends in chunked", post + "Transfer-Encoding: chunked, identity, Chunked \r\n",
         BodyKind::chunked, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each head ends with its last field line, so adding one line end makes the empty line
        // that closes the block.
        const RequestSnapshot s = parseWhole(c.head + "\r\n");
        ASSERT_EQ(s.status, ParseStatus::complete) << describe(s);
        EXPECT_EQ(s.bodyKind, c.kind);
        EXPECT_EQ(s.ambiguousFraming, c.ambiguous);
    }
}

TEST(ParseRequest, ReadsTheFirstExpectValue) {
    // Commas, spaces and tabs all separate the words of the value, and one whole word has to match
    // "100-continue" in any letter case; "100-continue-x" and "x100-continue" do not. Only the
    // first Expect line counts, so an empty one followed by "foo" gives none and not unsupported.
    const std::pair<std::string, ExpectKind> cases[] = {
        {"Expect: 100-continue\r\n", ExpectKind::continue100},
        {"Expect: 100-CONTINUE\r\n", ExpectKind::continue100},
        {"Expect: foo,100-continue\r\n", ExpectKind::continue100},
        {"Expect: foo\t100-continue , bar\r\n", ExpectKind::continue100},
        {"Expect: foo\r\n", ExpectKind::unsupported},
        {"Expect: 100-continue-x\r\n", ExpectKind::unsupported},
        {"Expect: x100-continue\r\n", ExpectKind::unsupported},
        {"Expect: 100-continu\r\n", ExpectKind::unsupported},
        {"Expect:\r\n", ExpectKind::none},
        {"Expect:\r\nExpect: foo\r\n", ExpectKind::none},
        {"Expect: 100-continue\r\nExpect: foo\r\n", ExpectKind::continue100},
        {"", ExpectKind::none},
    };
    for (const auto &[fields, expect] : cases) {
        SCOPED_TRACE(fields);
        // The fields go in front of the closing empty line and may be empty, which makes the last
        // row a request without Expect.
        const RequestSnapshot s = parseWhole("PUT / HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n");
        ASSERT_EQ(s.status, ParseStatus::complete);
        EXPECT_EQ(s.expect, expect);
    }
}

// --- Budget ------------------------------------------------------------------------------------

// A request whose header block is exactly `total` bytes long, padded in one field value.
std::string requestOfLength(std::size_t total, const std::string &extra = "") {
    // The extra lines stand before the padded field, so they can add a fault without moving the
    // end of the block.
    const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n" + extra + "X: ";
    const std::string tail = "\r\n\r\n";
    // total must be at least the size of head and tail together, because the subtraction is
    // unsigned and would wrap to a huge count. Without extra lines these are 28 and 4 bytes, so
    // the minimum is 32, and a total of 100 gives 68 padding bytes.
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
}

// The budget limits how many bytes the head may take. The rows sit right at, one below and one
// above it, where a wrong comparison would show.
TEST(ParseRequest, AppliesTheHeaderReadBudget) {
    struct Case {
        const char *name;
        std::string bytes;
        bool ended;
        // Only the status and, for a rejection, the kind are compared with it; the position is
        // checked separately below.
        RequestSnapshot expected;
    };
    RequestSnapshot complete;
    complete.status = ParseStatus::complete;
    const std::string gzip = "Transfer-Encoding: gzip\r\n";
    // Which error wins depends on when the check runs. A framing failure with the budget exactly
    // spent is reported as headerTooLarge, and with one byte left as notImplemented. The Host
    // check comes once the budget is lifted, so at that same length it still reports tooManyHosts.
    // A bad request line is refused before the bytes behind it count.
    const Case cases[] = {
        {"block ending exactly at the budget", requestOfLength(kHeaderReadBudget), false, complete},
        {"block one byte over the budget", requestOfLength(kHeaderReadBudget + 1), false,
         rejected(RejectKind::headerTooLarge)},
        {"block far over the budget", requestOfLength(2 * kHeaderReadBudget), false,
         rejected(RejectKind::headerTooLarge)},
        {"over the budget with the input ended", requestOfLength(kHeaderReadBudget + 1), true,
         rejected(RejectKind::headerTooLarge)},
        {"request line longer than the budget",
         "GET /" + std::string(kHeaderReadBudget, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", false,
         rejected(RejectKind::headerTooLarge)},
        {"a bad request line found early stays a plain 400",
         "GET /%zz HTTP/1.1\r\n" + std::string(kHeaderReadBudget, 'a'), false, rejected(RejectKind::badRequest)},
        {"a framing failure with the budget spent", requestOfLength(kHeaderReadBudget, gzip), false,
         rejected(RejectKind::headerTooLarge)},
        {"the same failure one byte earlier", requestOfLength(kHeaderReadBudget - 1, gzip), false,
         rejected(RejectKind::notImplemented)},
        {"a Host failure once the budget is lifted", requestOfLength(kHeaderReadBudget, "Host: h\r\n"), false,
         rejected(RejectKind::tooManyHosts)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RequestSnapshot s = parseWhole(c.bytes, c.ended);
        EXPECT_EQ(s.status, c.expected.status) << describe(s);
        if (c.expected.status == ParseStatus::rejected) {
            EXPECT_EQ(s.rejection, c.expected.rejection) << describe(s);
        }
        if (c.expected.status == ParseStatus::complete) {
            // The one row that completes has a block of exactly this size, so the last allowed
            // byte has to be consumed too.
            EXPECT_EQ(s.consumed, kHeaderReadBudget);
        }
    }
}

// Body bytes that are already in the buffer must not count against the limit on the head, or a
// client that sends both at once would be refused.
TEST(ParseRequest, FitsWithinTheBudgetWhenTheBodyRunsBeyondIt) {
    const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n";
    const RequestSnapshot s = parseWhole(head + std::string(2000000, 'b'));
    ASSERT_EQ(s.status, ParseStatus::complete);
    // The result stops after the head; reading the body is left to the caller.
    EXPECT_EQ(s.consumed, head.size());
    EXPECT_EQ(s.contentLength, 2000000);
}

TEST(ParseRequest, ScansATricklingBudgetSizedBlockInLinearTime) {
    // 1 MiB arriving in 64-byte pieces: a rescan per piece would take minutes, not milliseconds.
    const std::string bytes = requestOfLength(kHeaderReadBudget - 10);
    std::vector<char> buffer;
    // Keeps the buffer in one place while it grows. The parser does not rely on that:
    // parseByteByByte hands it a new buffer for every call.
    buffer.reserve(bytes.size());
    // Carries the position reached so far. At about 1 MiB there are some 16,384 calls, and
    // starting again from the first byte each time would read roughly 8.6 billion bytes.
    ParserState state;
    Request request;
    ParseResult r;
    for (std::size_t n = 0; n < bytes.size(); n += 64) {
        // The last piece may be shorter than 64 bytes, so the end is capped at the size of the
        // input.
        const std::size_t end = std::min(bytes.size(), n + 64);
        buffer.insert(buffer.end(), bytes.begin() + static_cast<std::ptrdiff_t>(n),
                      bytes.begin() + static_cast<std::ptrdiff_t>(end));
        // The span holds everything received so far and not just the new piece; state tells the
        // parser how much of it is already scanned.
        r = parseRequest(buffer, false, false, state, request);
        // The closing line end is in the last piece, so each call before it has to ask for more.
        if (end < bytes.size()) {
            ASSERT_EQ(r.status, ParseStatus::incomplete);
        }
    }
    EXPECT_EQ(r.status, ParseStatus::complete);
    EXPECT_EQ(r.consumed, bytes.size());
}

// --- Incremental input -------------------------------------------------------------------------

const std::string kValidRequests[] = {
    "GET /hello HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n",
    "POST /form?x=1 HTTP/1.1\r\nhost: h\r\ncontent-length: 3\r\nX-Long: a\r\n  b\r\n\tc\r\n\r\n",
    "GET / HTTP/1.0\n\n",
    "OPTIONS * HTTP/1.1\r\nHost: h\r\n: ignored\r\n\r\n",
};

// The requests differ in line ends, continuation lines, ignored fields and targets, so the cuts
// fall inside each of these. No prefix may be taken as complete or rejected.
TEST(ParseRequest, FindsEveryPrefixOfAValidRequestIncomplete) {
    for (const std::string &bytes : kValidRequests) {
        SCOPED_TRACE(bytes);
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            SCOPED_TRACE(n);
            EXPECT_EQ(parseWhole(bytes.substr(0, n)).status, ParseStatus::incomplete);
            // The same prefix as if a POST had come before it. None of these requests begins with
            // a line end, so the check for stray bytes must not change the answer.
            EXPECT_EQ(parseWhole(bytes.substr(0, n), false, true).status, ParseStatus::incomplete);
        }
        EXPECT_EQ(parseWhole(bytes).status, ParseStatus::complete);
    }
}

// Unlike the outcome table, which is tried in one call and byte by byte, these requests are also
// cut into two parts at each position, so the second call brings many bytes at once.
TEST(ParseRequest, ParsesTheSameInFragments) {
    for (const std::string &bytes : kValidRequests) {
        SCOPED_TRACE(bytes);
        const RequestSnapshot whole = parseWhole(bytes);
        ASSERT_EQ(whole.status, ParseStatus::complete);
        EXPECT_TRUE(parseByteByByte(bytes) == whole) << describe(parseByteByByte(bytes));
        // Every split into two deliveries, each into a fresh buffer.
        for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
            ParserState state;
            Request request;
            std::vector<char> first(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            // Holds the full request and not just the part after the cut, because each call is
            // given all the bytes so far.
            std::vector<char> all(bytes.begin(), bytes.end());
            ParseResult r = parseRequest(first, false, false, state, request);
            // A final status from the first call is kept as it is, and the request then refers to
            // first, which is still alive when the snapshot is made.
            if (r.status == ParseStatus::incomplete)
                r = parseRequest(all, false, false, state, request);
            EXPECT_TRUE(snapshotOf(r, request) == whole) << cut;
        }
    }
}

TEST(ParseRequest, PointsConsumedAtTheNextPipelinedRequest) {
    const std::string first = "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n";
    const std::string second = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
    // "xyz" is the body that the Content-Length of 3 announces. The last request breaks off in its
    // request line, so that the third parse has something left to wait for.
    const std::string bytes = first + "xyz" + second + "GET /c";
    std::vector<char> buffer(bytes.begin(), bytes.end());
    ParserState state;
    Request request;

    const ParseResult r1 = parseRequest(buffer, false, false, state, request);
    ASSERT_EQ(r1.status, ParseStatus::complete);
    // consumed covers the head only; the three body bytes are not part of it.
    EXPECT_EQ(r1.consumed, first.size());
    EXPECT_EQ(request.path, "/a");
    EXPECT_EQ(std::string(buffer.data() + r1.consumed, 3), "xyz");

    // The caller has to step over the body itself. Without the 3 the next parse would begin at
    // "xyz" and take it for the start of a request line.
    std::span<char> rest = std::span<char>(buffer).subspan(r1.consumed + 3);
    // afterPost is true because the request before was a POST. state and request are passed on as
    // they are, with no reset between requests.
    const ParseResult r2 = parseRequest(rest, false, true, state, request);
    ASSERT_EQ(r2.status, ParseStatus::complete);
    // Counted from the start of the span given to this call and not from the start of the whole
    // buffer.
    EXPECT_EQ(r2.consumed, second.size());
    EXPECT_EQ(request.path, "/b");

    // The request before this one was a GET, so afterPost is false. What remains is "GET /c"
    // without a line end.
    const ParseResult r3 = parseRequest(rest.subspan(r2.consumed), false, false, state, request);
    EXPECT_EQ(r3.status, ParseStatus::incomplete);
}

TEST(ParseRequest, DropsStrayLineEndsOnlyAfterAPost) {
    const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    struct Case {
        const char *name;
        std::string bytes;
        bool afterPost;
        bool ended;
        ParseStatus status;
        std::size_t consumed; // complete only
    };
    // After a POST up to four CR or LF bytes are dropped in front of the next request, and they
    // count as consumed, hence get.size() + 2 or + 4. Three CR LF are six bytes: four go, and the
    // remaining pair is an empty request line, which is rejected. With the input ended, up to four
    // line end bytes count as no request at all, while a fifth is again an empty line.
    const Case cases[] = {
        {"one CR LF after a POST", "\r\n" + get, true, false, ParseStatus::complete, get.size() + 2},
        {"two CR LF after a POST", "\r\n\r\n" + get, true, false, ParseStatus::complete, get.size() + 4},
        {"LF LF after a POST", "\n\n" + get, true, false, ParseStatus::complete, get.size() + 2},
        {"three CR LF after a POST", "\r\n\r\n\r\n" + get, true, false, ParseStatus::rejected, 0},
        {"one CR LF after a GET", "\r\n" + get, false, false, ParseStatus::rejected, 0},
        {"no stray bytes after a POST", get, true, false, ParseStatus::complete, get.size()},
        {"three bytes after a POST wait for the fourth", "GET", true, false, ParseStatus::incomplete, 0},
        {"line ends only, not ended", "\r\n", true, false, ParseStatus::incomplete, 0},
        {"line ends then the end of input", "\r\n", true, true, ParseStatus::endWithoutReply, 0},
        {"four line ends then the end", "\r\n\r\n", true, true, ParseStatus::endWithoutReply, 0},
        {"five line ends then the end", "\r\n\r\n\n", true, true, ParseStatus::rejected, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RequestSnapshot s = parseWhole(c.bytes, c.ended, c.afterPost);
        EXPECT_EQ(s.status, c.status) << describe(s);
        if (c.status == ParseStatus::rejected) {
            EXPECT_EQ(s.rejection, RejectKind::badRequest);
        }
        if (c.status == ParseStatus::complete) {
            EXPECT_EQ(s.consumed, c.consumed);
        }
        // Dropping stray bytes has to work across calls too, when the line ends come in singly and
        // the parser cannot yet tell whether a request follows them.
        EXPECT_TRUE(parseByteByByte(c.bytes, c.ended, c.afterPost) == s);
    }
}

// Parses a request that fills many parts and then a bare one with the same objects, so anything
// left over from the first would show in the second.
TEST(ParseRequest, ReusesOneRequestAcrossRequests) {
    Request request;
    ParserState state;
    std::string a = "GET http://u:p@h/%41?q HTTP/1.1\r\nHost: h\r\nExpect: foo\r\nContent-Length: 4\r\n\r\n";
    std::string b = "GET /b HTTP/1.0\r\n\r\n";
    std::vector<char> first(a.begin(), a.end());
    ASSERT_EQ(parseRequest(first, false, false, state, request).status, ParseStatus::complete);
    // Confirms that the first parse really filled the request, as otherwise there would be nothing
    // to clear.
    EXPECT_EQ(request.path, "/A");
    // A separate buffer, while first stays alive, so a leftover view would show up as a wrong
    // value and not as a read of freed memory.
    std::vector<char> second(b.begin(), b.end());
    const ParseResult r = parseRequest(second, false, false, state, request);
    ASSERT_EQ(r.status, ParseStatus::complete);
    // What is not set below is what the second request lacks and the parser has to clear: the
    // query, host, scheme, Expect value, body length, fields and the minor number 1 of the first
    // request.
    RequestSnapshot expected;
    expected.status = ParseStatus::complete;
    expected.consumed = b.size();
    expected.method = "GET";
    expected.target = "/b";
    expected.versionText = "HTTP/1.0";
    expected.major = 1;
    expected.path = "/b";
    EXPECT_TRUE(snapshotOf(r, request) == expected) << describe(snapshotOf(r, request));
}

// --- Reads stay inside the input ---------------------------------------------------------------

// Input placed so that its last byte is the last one before an inaccessible page.
class GuardedBuffer {
public:
    // Uses EXPECT and not ASSERT because googletest's fatal checks return from the function and
    // cannot be used in a constructor.
    explicit GuardedBuffer(const std::string &bytes) {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // Room for the input rounded up to whole pages, plus one page to close off. With 4096-byte
        // pages 30 bytes take (0 + 2) pages, and exactly 4096 bytes take (1 + 2), so the input
        // fits in front of the last page.
        size_ = (bytes.size() / page_ + 2) * page_;
        void *m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(m, MAP_FAILED);
        base_ = static_cast<char *>(m);
        // Takes away all access to the last page, so that reading even one byte too far stops the
        // test at once.
        EXPECT_EQ(mprotect(base_ + size_ - page_, page_, PROT_NONE), 0);
        // Puts the end of the input, and not its start, on the page edge: with 4096-byte pages 30
        // bytes start at offset 4066 and end at 4096. Empty input starts right at the closed page,
        // so any read at all faults.
        data_ = base_ + size_ - page_ - bytes.size();
        if (!bytes.empty())
            std::memcpy(data_, bytes.data(), bytes.size());
        length_ = bytes.size();
    }
    // Unmaps the closed page along with the rest. Spans and parsed fields that point into the
    // mapping are invalid from here on.
    ~GuardedBuffer() { munmap(base_, size_); }
    // A copy would hold the same address and unmap it a second time.
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    // Writable, as the parser changes its input in place, and valid only as long as this object.
    std::span<char> span() { return {data_, length_}; }

private:
    // size_ is the length of the whole mapping, closed page included, which munmap needs; length_
    // is the length of the input alone.
    std::size_t page_ = 0, size_ = 0, length_ = 0;
    // Start of the mapping, while data_ is the start of the input inside it.
    char *base_ = nullptr;
    char *data_ = nullptr;
};

TEST(ParseRequest, NeverReadsPastTheEndOfItsInput) {
    // Cut where a parser is tempted to look ahead: inside an escape, between CR and LF, after a
    // line end that a continuation may follow, and within names and values long enough for
    // scanning in blocks.
    const std::string cases[] = {
        "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: h\r\n\r",
        "GET / HTTP/1.1\r\nHost: h\r\n",
        "GET / HTTP/1.1\r\nHost: h",
        "GET /%4",
        "GET http://[::1%25",
        "GET / HTTP/1.1\r\nA: b\r\n c",
        "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: abcdefghijklmnopqrstuvwxyz",
        "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: abcdefghijklmnopqrstuvwxyz\r",
        "GET / HTTP/1.1\r\nHost: h\r\nx-0123456789-abc:",
        "GET /abcdefghijklmnopqrstuvwxyz HTTP/1.",
        "\r\n\r",
        "",
    };
    for (const std::string &bytes : cases) {
        for (const bool ended : {false, true}) {
            for (const bool afterPost : {false, true}) {
                SCOPED_TRACE(bytes);
                // Made anew for each combination, because an earlier parse may have rewritten the
                // bytes.
                GuardedBuffer guarded(bytes);
                ParserState state;
                Request request;
                const ParseResult r = parseRequest(guarded.span(), ended, afterPost, state, request);
                EXPECT_LE(r.consumed, bytes.size());
                // Once the input has ended no more bytes can come, so the parser has to decide:
                // complete, rejected or an end without reply. An incomplete result would leave the
                // caller waiting.
                if (ended) {
                    EXPECT_NE(r.status, ParseStatus::incomplete);
                }
            }
        }
    }
}

} // namespace
} // namespace greeter::http1
