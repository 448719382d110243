// Hostile input on the wire: malformed and ambiguous requests from the request-smuggling and
// parser-confusion families. Each one is followed on the same connection by a well-formed canary
// request, and each case states the exact reply and what becomes of the canary: answered, never
// answered because the connection ends, or met by a plain 400 because the bytes before it are
// malformed.
#include "support/rejection_replies.h"
#include "support/wire_fixture.h"
#include "support/wire_table.h"

#include <cstdio>

namespace greeter::testing {
namespace {

using Hostile = WireTest;
using namespace std::string_literals;

// The request line and header block may take this many bytes; one more is too many.
constexpr std::size_t kHeaderBudget = 1048576 + 4096;

// Every row is followed on its connection by the canary.
void runCases(const std::vector<Row> &rows) {
    // The canary is sent even after rows that expect the connection to end, since a close proves
    // something only if a valid request was there to be left unanswered. Rows that the extra bytes
    // would disturb have to call runTable directly, as the two that fill the budget exactly do.
    // The end has to come within three seconds.
    runTable(rows, {.canaryAfterEveryRow = true, .endWithin = std::chrono::seconds(3)});
}

std::string chunk(const std::string &data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// A request line and header block of exactly total bytes, the final empty line included.
std::string headerBlockOf(std::size_t total, const std::string &head = "GET /b HTTP/1.1\r\nHost: x\r\n") {
    std::string block = head;
    // What is left for filler lines once the head and the final CR LF are taken off. It has to be
    // 0 or at least 7, the size of the shortest filler line: total is unsigned, so a smaller one
    // would wrap around. With the default head of 26 bytes and the whole budget, 1052644 bytes
    // remain, which makes 128 lines of 8192 bytes and one of 4068.
    std::size_t remaining = total - head.size() - 2;
    while (remaining > 0) {
        std::size_t line = std::min<std::size_t>(remaining, 8192);
        // A rest of 1 to 6 bytes could not hold a field line, so this line gives up 7 bytes to the
        // next. With 8195 bytes remaining, a line of 8192 would leave 3; cut to 8185, it leaves
        // 10, enough for a last line with a value of three letters.
        if (remaining - line > 0 && remaining - line < 7)
            line -= 7; // leave room for one more line of at least "X-F: " and CR LF
        // The seven bytes taken off are the name, colon and space in front of the value and the CR
        // LF behind it, so the finished line has exactly the length that is subtracted from
        // remaining.
        block += "X-F: " + std::string(line - 7, 'a') + "\r\n";
        remaining -= line;
    }
    return block + "\r\n";
}

// Like kGet, this stops after the Host line and leaves the header block open: each row adds its
// own fields and must supply the empty line itself. Both use the path /a, so a greeting for /a
// always belongs to the request under test and not to the canary or to /smuggled.
const std::string kPost = "POST /a HTTP/1.1\r\nHost: x\r\n";
const std::string kGet = "GET /a HTTP/1.1\r\nHost: x\r\n";
// A complete request of 35 bytes, which is 23 in hexadecimal, the chunk size written out by hand
// in some rows. No row expects a greeting for /smuggled, so a reply to it makes the row fail as a
// surplus reply.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";

// A chunked body: the data holds a request that a reader of the other framing would serve.
const std::string kChunkedWithRequest = chunk("xx\r\n" + kSmuggled) + "0\r\n\r\n";

TEST_P(Hostile, ContentLengthWithTransferEncoding) {
    runCases({
        answered("length then chunked: chunked frames the body, then the connection closes",
                 kPost + "Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nG", greeting("/a", "close"),
                 Then::end),
        answered("chunked then length",
                 kPost + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n" + kChunkedWithRequest,
                 greeting("/a", "close"), Then::end),
        answered("chunked drops conflicting lengths before they are compared",
                 kPost + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\nContent-Length: 6\r\n\r\n0\r\n\r\n",
                 greeting("/a", "close"), Then::end),
        answered("chunked drops a malformed length",
                 kPost + "Transfer-Encoding: chunked\r\nContent-Length: abc\r\n\r\n0\r\n\r\n", greeting("/a", "close"),
                 Then::end),
        answered("HEAD with chunked and a length",
                 "HEAD /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                 greeting("/a", "close", "HTTP/1.1", true), Then::end),
        answered("1.0: the length frames the body, keep-alive is refused",
                 "POST /a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n"
                 "\r\n0\r\n\r\n",
                 greeting("/a", nullptr, "HTTP/1.0"), Then::end),
        answered(
            "1.0: chunked is ignored, the chunks are never read as a request",
            "POST /a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
            greeting("/a", nullptr, "HTTP/1.0"), Then::end),
        answered("1.0: an unknown coding is ignored and still closes",
                 "GET /a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip\r\n\r\n",
                 greeting("/a", nullptr, "HTTP/1.0"), Then::end),
        rejected("0.0 counts as 1.1 for the coding", "GET / HTTP/0.0\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
                 k501),
        rejected("0.9 ignores the coding, then fails the version",
                 "GET / HTTP/0.9\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
                 reasoned400("unsupported protocol version")),
        // A front end that takes chunked as the final coding sees one request in each of these,
        // where the length (or no body at all) frames two here: answered, then closed.
        answered("identity ends the scan: the length frames the body, then the connection closes",
                 kPost + "Transfer-Encoding: identity, chunked\r\nContent-Length: 4\r\n\r\n23\r\n" + kSmuggled +
                     "\r\n0\r\n\r\n",
                 greeting("/a", "close"), Then::end),
        answered("identity ends the scan without a length: no body, then the connection closes",
                 kPost + "Transfer-Encoding: identity, chunked\r\n\r\n" + kChunkedWithRequest, greeting("/a", "close"),
                 Then::end),
        answered("identity alone: no body, then the connection closes",
                 kPost + "Transfer-Encoding: identity\r\n\r\n" + kChunkedWithRequest, greeting("/a", "close"),
                 Then::end),
        // The scan stops at identity, so these are chunked here; a front end that frames by the
        // last coding reads them otherwise: answered, then closed.
        answered("chunked, identity is chunked, then the connection closes",
                 kPost + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", greeting("/a", "close"), Then::end),
        answered("chunked, identity around a request: chunked frames the body, then the connection closes",
                 kPost + "Transfer-Encoding: chunked, identity\r\n\r\n" + kChunkedWithRequest, greeting("/a", "close"),
                 Then::end),
        answered("gzip after identity is never read: chunked, then the connection closes",
                 kPost + "Transfer-Encoding: chunked,identity,gzip\r\n\r\n" + kChunkedWithRequest,
                 greeting("/a", "close"), Then::end),
        answered("only the first coding line counts: identity, and two lines close",
                 kPost +
                     "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
                     "23\r\n" +
                     kSmuggled + "\r\n0\r\n\r\n",
                 greeting("/a", "close"), Then::end),
        answered("only the first coding line counts: identity, without a length",
                 kPost + "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunkedWithRequest,
                 greeting("/a", "close"), Then::end),
        answered("only the first coding line counts: chunked, and two lines close",
                 kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n",
                 greeting("/a", "close"), Then::end),
        answered("chunked on two lines counts once, and closes",
                 kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                 greeting("/a", "close"), Then::end),
        answered("one chunked line between other fields keeps the connection",
                 kPost + "X-A: 1\r\nTransfer-Encoding: chunked\r\nX-Transfer-Encoding: gzip\r\n\r\n0\r\n\r\n",
                 greeting("/a"), Then::canary),
        answered("chunked in capitals with spaces", kPost + "Transfer-Encoding:  CHUNKED  \r\n\r\n0\r\n\r\n",
                 greeting("/a"), Then::canary),
        rejected("first coding line gzip", kPost + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
                 k501),
        rejected("gzip before chunked", kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n", k501),
        rejected("gzip after chunked", kPost + "Transfer-Encoding: chunked, gzip\r\n\r\n", k501),
        rejected("a parameter on chunked", kPost + "Transfer-Encoding: chunked;q=1\r\n\r\n", k501),
        rejected("xchunked", kPost + "Transfer-Encoding: xchunked\r\n\r\n", k501),
        rejected("empty piece after chunked", kPost + "Transfer-Encoding: chunked,\r\n\r\n", k501),
        rejected("empty piece before chunked", kPost + "Transfer-Encoding: ,chunked\r\n\r\n", k501),
        rejected("NUL after chunked is another coding", kPost + "Transfer-Encoding: chunked\0\r\n\r\n"s, k501),
    });
}

// Several lengths are compared as text before any is read as a number, so 05 and 5 conflict
// although both mean five, while two equal ones count as one. Blanks around the value are dropped
// first, which makes the two empty lengths equal, and an empty length is no length. A HEAD may not
// carry a single length, not even +0, yet two equal lengths of 0 pass.
TEST_P(Hostile, DuplicateAndMalformedContentLength) {
    // A number of 2^64 + 3 that wrapped would become 3, match "abc" exactly and leave the canary
    // to be answered, so the refusal shows that overflow is caught. 2^63 - 1 is a valid length,
    // but far more than will be read to reach the next request, so it costs the connection and not
    // the reply. A length of 10 with only "abc" sent takes seven bytes of the canary, and what
    // remains of its request line gets the plain 400.
    runCases({
        answered("two equal lengths count as one", kPost + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nabcde",
                 greeting("/a"), Then::canary),
        rejected("5 then 6", kPost + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcde", kPlain400),
        rejected("6 then 5", kPost + "Content-Length: 6\r\nContent-Length: 5\r\n\r\nabcde", kPlain400),
        rejected("a list in one line", kPost + "Content-Length: 5, 5\r\n\r\nabcde", kPlain400),
        rejected("a length and an empty one", kPost + "Content-Length: 5\r\nContent-Length:\r\n\r\nabcde", kPlain400),
        answered("two empty lengths are no length", kPost + "Content-Length:\r\nContent-Length: \r\n\r\n",
                 greeting("/a"), Then::canary),
        rejected("05 and 5 differ as text", kPost + "Content-Length: 05\r\nContent-Length: 5\r\n\r\nabcde", kPlain400),
        rejected("+5 and 5 differ as text", kPost + "Content-Length: +5\r\nContent-Length: 5\r\n\r\nabcde", kPlain400),
        answered("leading zeros", kPost + "Content-Length: 0005\r\n\r\nabcde", greeting("/a"), Then::canary),
        // "+" is the one sign a length may carry.
        rejected("-0", kPost + "Content-Length: -0\r\n\r\n", kPlain400),
        rejected("-5", kPost + "Content-Length: -5\r\n\r\nabcde", kPlain400),
        answered("+0", kPost + "Content-Length: +0\r\n\r\n", greeting("/a"), Then::canary),
        answered("+5", kPost + "Content-Length: +5\r\n\r\nabcde", greeting("/a"), Then::canary),
        rejected("5 5", kPost + "Content-Length: 5 5\r\n\r\nabcde", kPlain400),
        rejected("hexadecimal", kPost + "Content-Length: 0x5\r\n\r\nabcde", kPlain400),
        rejected("exponent", kPost + "Content-Length: 1e1\r\n\r\nabcdeabcde", kPlain400),
        rejected("trailing junk", kPost + "Content-Length: 5abc\r\n\r\nabcde", kPlain400),
        rejected("NUL after the digits", kPost + "Content-Length: 5\0\r\n\r\nabcde"s, kPlain400),
        rejected("2^64 + 3 must not wrap to 3", kPost + "Content-Length: 18446744073709551619\r\n\r\nabc", kPlain400),
        rejected("2^64 must not wrap to 0", kPost + "Content-Length: 18446744073709551616\r\n\r\n", kPlain400),
        answered("2^63 - 1 is too long to read: close after the reply",
                 kPost + "Content-Length: 9223372036854775807\r\n\r\n", greeting("/a", "close"), Then::end),
        answered("a whole request inside the body is discarded",
                 kPost + "Content-Length: " + std::to_string(kSmuggled.size()) + "\r\n\r\n" + kSmuggled, greeting("/a"),
                 Then::canary),
        answered("a short body takes the canary's first bytes",
                 kPost + "Content-Length: 10\r\n\r\nabc", // "GET /ca" completes it; "nary HTTP/1.1" remains
                 greeting("/a"), Then::plain400),
        rejected("HEAD with a length", "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde", kPlain400),
        rejected("HEAD with +0", "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: +0\r\n\r\n", kPlain400),
        answered("HEAD with two lengths of 0",
                 "HEAD /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n",
                 greeting("/a", nullptr, "HTTP/1.1", true), Then::canary),
    });
}

// A line that starts with a blank belongs to the field before it, whatever it looks like, so a
// request line hidden there stays part of a value. The joining happens before the fields are
// interpreted: a length or coding may stand on the second line alone. The first field line has no
// field before it to continue, so folding it is an error.
TEST_P(Hostile, ContinuationLines) {
    // The parts are joined with a space between them. "5" and "6" therefore become "5 6", which is
    // no number, and not 56. The folded ",gzip" adds a second coding to chunked and brings the
    // 501. A colon on the second line leaves a blank at the end of the name, which makes the name
    // invalid, and Host turns into "a b", which is malformed.
    runCases({
        answered("a continuation joins the field", kGet + "X-A: b\r\n c\r\n\r\n", greeting("/a"), Then::canary),
        answered("a tab continuation", kGet + "X-A: b\r\n\tc\r\n\r\n", greeting("/a"), Then::canary),
        answered("a continuation of nothing but blanks", kGet + "X-A: b\r\n \t \r\n\r\n", greeting("/a"), Then::canary),
        answered("a continuation that looks like a request line", kGet + "X-A: b\r\n GET /smuggled HTTP/1.1\r\n\r\n",
                 greeting("/a"), Then::canary),
        rejected("the first field line folded", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", kPlain400),
        answered("a folded length", kPost + "Content-Length:\r\n 5\r\n\r\nabcde", greeting("/a"), Then::canary),
        rejected("a fold turns one length into two numbers", kPost + "Content-Length: 5\r\n 6\r\n\r\nabcde", kPlain400),
        answered("a folded coding", kPost + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", greeting("/a"),
                 Then::canary),
        rejected("a fold adds a coding", kPost + "Transfer-Encoding: chunked\r\n ,gzip\r\n\r\n0\r\n\r\n", k501),
        rejected("a fold supplies the colon", kGet + "X-A\r\n : b\r\n\r\n", reasoned400("invalid header name")),
        rejected("a folded Host", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", reasoned400("malformed Host header")),
    });
}

// A bare LF is accepted as a line end in the request line and the header block, but not inside a
// chunked body, where each line end has to be CR LF. A bare CR ends a line in neither place.
// Whoever changes one of the two readers has to keep this difference, since each half has its own
// rows here.
TEST_P(Hostile, BareCarriageReturnsAndLineFeeds) {
    // The place of a stray CR decides the reply: a plain 400 in the request line or where the
    // empty line should be, a 400 with a reason in a name, a value or Host. In a chunked body it
    // is too late for a 400: the greeting for /a still goes out, but with "Connection: close",
    // because the end of the body can no longer be found.
    runCases({
        rejected("CR CR LF after the version", "GET / HTTP/1.1\r\r\nHost: x\r\n\r\n", kPlain400),
        rejected("a bare CR ends nothing in the request line", "GET / HTTP/1.1\rHost: x\r\n\r\n", kPlain400),
        rejected("a CR in the target", "GET /a\rb HTTP/1.1\r\nHost: x\r\n\r\n", kPlain400),
        rejected("a CR inside a value", kGet + "X-A: b\rc\r\n\r\n", reasoned400("invalid header value")),
        rejected("CR CR LF after a value", kGet + "X-A: b\r\r\n\r\n", reasoned400("invalid header value")),
        rejected("a CR in a name", kGet + "X\rA: b\r\n\r\n", reasoned400("invalid header name")),
        rejected("a CR in Host", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", reasoned400("malformed Host header")),
        rejected("CR CR LF as the empty line", kGet + "\r\r\n", kPlain400),
        answered("bare LF line ends throughout", "GET /a HTTP/1.1\nHost: x\nX-A: b\n\n", greeting("/a"), Then::canary),
        answered("bare LF and CR LF mixed", "GET /a HTTP/1.1\nHost: x\r\nX-A: b\n\r\n", greeting("/a"), Then::canary),
        answered("a bare LF continuation", "GET /a HTTP/1.1\nHost: x\nX-A: b\n c\n\n", greeting("/a"), Then::canary),
        answered("a bare CR in a chunk size line", kPost + "Transfer-Encoding: chunked\r\n\r\n3\rabc\r\n0\r\n\r\n",
                 greeting("/a", "close"), Then::end),
        answered("a bare CR after chunk data", kPost + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r0\r\n\r\n",
                 greeting("/a", "close"), Then::end),
        answered("a bare LF after a chunk size", kPost + "Transfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n",
                 greeting("/a", "close"), Then::end),
        answered("a bare LF after chunk data", kPost + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\n0\r\n\r\n",
                 greeting("/a", "close"), Then::end),
        answered("bare LF around the last chunk", kPost + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\n\n",
                 greeting("/a", "close"), Then::end),
    });
}

// A control byte in the request line gives the plain 400, and one in a name or value the reason
// that fits its place. Host is judged before the general check of names and values: a NUL in its
// value is reported as a malformed Host. A NUL behind its name makes it another field, so the
// reply names the missing Host and not the invalid name.
TEST_P(Hostile, NulAndDelBytes) {
    // Literals that hold a NUL need the s suffix, because a plain character pointer would end at
    // the NUL and the row would send a shortened request. Those with an escape such as \x7f are
    // split in two where the next character is a hexadecimal digit: written in one piece, the A,
    // b, c or E that follows would be taken as part of the escape.
    runCases({
        rejected("NUL in a name", kGet + "X\0A: b\r\n\r\n"s, reasoned400("invalid header name")),
        rejected("DEL in a name", kGet + "X\x7f" + "A: b\r\n\r\n", reasoned400("invalid header name")),
        rejected("a byte above 0x7F in a name", kGet + "X\xff" + "A: b\r\n\r\n", reasoned400("invalid header name")),
        rejected("NUL in a value", kGet + "X-A: b\0c\r\n\r\n"s, reasoned400("invalid header value")),
        rejected("DEL in a value", kGet + "X-A: b\x7f" + "c\r\n\r\n", reasoned400("invalid header value")),
        rejected("NUL in the method", "G\0ET / HTTP/1.1\r\nHost: x\r\n\r\n"s, kPlain400),
        rejected("DEL in the method", "G\x7f" + "ET / HTTP/1.1\r\nHost: x\r\n\r\n"s, kPlain400),
        rejected("NUL before the request line", "\0GET / HTTP/1.1\r\nHost: x\r\n\r\n"s, kPlain400),
        rejected("NUL in the target", "GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n"s, kPlain400),
        rejected("DEL in the target", "GET /a\x7f" + "b HTTP/1.1\r\nHost: x\r\n\r\n"s, kPlain400),
        rejected("NUL in the version", "GET / HTTP/1.1\0\r\nHost: x\r\n\r\n"s, kPlain400),
        rejected("NUL in Host", "GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n"s, reasoned400("malformed Host header")),
        rejected("DEL in Host", "GET / HTTP/1.1\r\nHost: a\x7f" + "b\r\n\r\n"s, reasoned400("malformed Host header")),
        rejected("NUL after the name Host hides it", "GET / HTTP/1.1\r\nHost\0: x\r\n\r\n"s,
                 reasoned400("missing required Host header")),
    });
}

// A blank before the colon counts as part of the name and is never trimmed. Such a field is not
// taken for the one it resembles: the request is refused instead of being framed without the
// length or coding that another reader may have seen there.
TEST_P(Hostile, BlanksBeforeTheColon) {
    // In 1.1 the missing Host is noticed first, so "Host : x" is answered with that reason. A 1.0
    // request needs no Host, so in its row the check goes on to the name and reports that one
    // instead.
    runCases({
        rejected("space before the colon of Host", "GET / HTTP/1.1\r\nHost : x\r\n\r\n",
                 reasoned400("missing required Host header")),
        rejected("tab before the colon of Host", "GET / HTTP/1.1\r\nHost\t: x\r\n\r\n",
                 reasoned400("missing required Host header")),
        rejected("space before the colon of Content-Length", kPost + "Content-Length : 5\r\n\r\nabcde",
                 reasoned400("invalid header name")),
        rejected("tab before the colon of Content-Length", kPost + "Content-Length\t: 5\r\n\r\nabcde",
                 reasoned400("invalid header name")),
        rejected("space before the colon of Transfer-Encoding", kPost + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
                 reasoned400("invalid header name")),
        rejected("space before a colon at 1.0", "GET / HTTP/1.0\r\nX-A : b\r\n\r\n",
                 reasoned400("invalid header name")),
        rejected("a space inside a name", kGet + "X A: b\r\n\r\n", reasoned400("invalid header name")),
    });
}

// Every size below is either malformed or too large to read through; the data that follows is
// sent in full (more than the unread-body limit), so both give the same reply. A decoder that
// wrapped the size would end the body early and serve /smuggled.
std::string hugeChunkSize(const char *size) {
    // The request stands before the filler, so a decoder that took the size as 3 would find "abc",
    // then a proper last chunk, and then /smuggled at the very start of the next request. The
    // filler is 256 KiB and one byte of a letter that is no hexadecimal digit.
    return kPost + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\nabc\r\n0\r\n\r\n" + kSmuggled +
           std::string(262145, 'p');
}

// A size is made of hexadecimal digits in either case and nothing else: no sign, no prefix and no
// blank in front. Leading zeros do not count towards its length, so a check for overflow has to
// look at the value and not at the number of digits. A size that breaks these rules never changes
// the greeting, only whether the connection is kept.
TEST_P(Hostile, ChunkSizes) {
    std::string chunked = kPost + "Transfer-Encoding: chunked\r\n\r\n";
    // The data must be followed directly by CR LF. With a size of 3, "abcd" has a d in that place
    // and "abc0" the digit of the last chunk, so both bodies are malformed. "A" stands for ten
    // bytes and covers 0123456789 exactly, which is why the canary after it is answered.
    runCases({
        answered("2^64 + 3 must not wrap to 3", hugeChunkSize("10000000000000003"), greeting("/a", "close"), Then::end),
        answered("2^64 must not wrap to 0", hugeChunkSize("10000000000000000"), greeting("/a", "close"), Then::end),
        answered("2^64 - 1", hugeChunkSize("ffffffffffffffff"), greeting("/a", "close"), Then::end),
        answered("2^63", hugeChunkSize("8000000000000000"), greeting("/a", "close"), Then::end),
        answered("many leading zeros", chunked + "0000000000000000000003\r\nabc\r\n0\r\n\r\n", greeting("/a"),
                 Then::canary),
        answered("upper-case digits", chunked + "A\r\n0123456789\r\n0\r\n\r\n", greeting("/a"), Then::canary),
        answered("junk after the digits", chunked + "3x\r\nabc\r\n0\r\n\r\n", greeting("/a", "close"), Then::end),
        answered("a 0x prefix", chunked + "0x3\r\nabc\r\n0\r\n\r\n", greeting("/a", "close"), Then::end),
        answered("a minus sign", chunked + "-3\r\nabc\r\n0\r\n\r\n", greeting("/a", "close"), Then::end),
        answered("a plus sign", chunked + "+3\r\nabc\r\n0\r\n\r\n", greeting("/a", "close"), Then::end),
        answered("a space before the digits", chunked + " 3\r\nabc\r\n0\r\n\r\n", greeting("/a", "close"), Then::end),
        answered("a word after the digits", chunked + "3 junk\r\nabc\r\n0\r\n\r\n", greeting("/a", "close"), Then::end),
        answered("an empty size line", chunked + "\r\nabc\r\n0\r\n\r\n", greeting("/a", "close"), Then::end),
        answered("an extension without a size", chunked + ";x\r\nabc\r\n0\r\n\r\n", greeting("/a", "close"), Then::end),
        answered("more data than the size", chunked + "3\r\nabcd\r\n0\r\n\r\n", greeting("/a", "close"), Then::end),
        answered("data without its line end", chunked + "3\r\nabc0\r\n\r\n", greeting("/a", "close"), Then::end),
    });
}

// A well-formed extension is skipped, and 1 KiB of it is still accepted. 300,000 bytes cost the
// connection, on the last chunk as well as on an earlier one, so an extension is no way to make
// the server read without limit for a small body.
TEST_P(Hostile, ChunkExtensionsAndTheLastChunk) {
    std::string chunked = kPost + "Transfer-Encoding: chunked\r\n\r\n";
    // When the body lacks its end, the canary is read as part of it. Without a last chunk its
    // request line stands where a size is due, and G is no hexadecimal digit. Without the empty
    // line it stands in the trailer section, where a line needs a name and a colon. Both times the
    // body is malformed, so the canary is lost with the connection.
    runCases({
        answered("a quoted extension value", chunked + "3;a=\"b c\"\r\nabc\r\n0\r\n\r\n", greeting("/a"), Then::canary),
        answered("a 1 KiB extension", chunked + "3;" + std::string(1024, 'e') + "\r\nabc\r\n0\r\n\r\n", greeting("/a"),
                 Then::canary),
        answered("a 300 KB extension costs the connection",
                 chunked + "3;" + std::string(300000, 'e') + "\r\nabc\r\n0\r\n\r\n", greeting("/a", "close"),
                 Then::end),
        answered("a 300 KB extension on the last chunk",
                 chunked + "3\r\nabc\r\n0;" + std::string(300000, 'e') + "\r\n\r\n", greeting("/a", "close"),
                 Then::end),
        answered("a bare LF ends an extension", chunked + "3;a\nabc\r\n0\r\n\r\n", greeting("/a", "close"), Then::end),
        answered("no last chunk: the next line is no size", chunked + "3\r\nabc\r\n", greeting("/a", "close"),
                 Then::end),
        answered("no empty line after the last chunk: the canary's request line is no trailer line",
                 chunked + "3\r\nabc\r\n0\r\n", greeting("/a", "close"), Then::end),
        answered("a request line in the trailer section is never answered", chunked + "0\r\n" + kSmuggled,
                 greeting("/a", "close"), Then::end),
    });
}

// Size lines by the grammar of chunk extensions (RFC 9112 7.1.1). Each malformed line is
// followed by data that ends the body and a pipelined request: a reader that took the line as a
// plain size would serve /smuggled.
TEST_P(Hostile, ChunkExtensionGrammar) {
    std::string chunked = kPost + "Transfer-Encoding: chunked\r\n\r\n";
    // The size line is passed without its line end, and the size in it has to be 5 to fit the
    // "hello" added here; otherwise the row would fail for its data and say nothing about the
    // grammar. It is taken as a std::string so that a NUL inside it survives.
    auto malformed = [&](std::string name, const std::string &sizeLine) {
        return answered(std::move(name), chunked + sizeLine + "\r\nhello\r\n0\r\n\r\n" + kSmuggled,
                        greeting("/a", "close"), Then::end);
    };
    // White space is allowed around a semicolon and an equals sign, but only if something follows:
    // "5 ; a = b ;c" passes, while "5 " and "5;a " do not. In a quoted value a backslash takes the
    // next byte as it is, be it a quote, a backslash or a tab, and bytes above 0x7F need no
    // escape. An empty quoted value is fine, unlike an equals sign with nothing behind it.
    runCases({
        malformed("; without an extension", "5;"),
        malformed("a space without an extension", "5 "),
        malformed("a tab without an extension", "5\t"),
        malformed("a bracket in an extension name", "5;bad[=x"),
        malformed("NUL before an extension name", "5;\0ext"s),
        malformed("white space after a name, then the line end", "5;a "),
        malformed("= without a value", "5;a="),
        malformed("junk after a quoted value", "5;a=\"b\"c"),
        malformed("a control byte in a quoted value", "5;a=\"b\x01\""),
        malformed("a quote left open", "5;a=\"b"),
        answered("white space on the last chunk", chunked + "5\r\nhello\r\n0 \r\n\r\n" + kSmuggled,
                 greeting("/a", "close"), Then::end),
        answered("white space around ; and =", chunked + "5 ; a = b ;c\r\nhello\r\n0 ;\td = \"e\"\t;f\r\n\r\n",
                 greeting("/a"), Then::canary),
        answered("a quoted value with escapes", chunked + "5;a=\"q\\\"\\\\ \\\t\xff\";b=\"\"\r\nhello\r\n0\r\n\r\n",
                 greeting("/a"), Then::canary),
    });
}

// Trailer sections hold field lines only (RFC 9112 7.1.2): anything else is a malformed body,
// so nothing in or after it is answered.
TEST_P(Hostile, TrailerSections) {
    // Stops right after the line of the last chunk, where the trailer section begins. The body is
    // complete only with an empty line, which the row for valid field lines brings along and the
    // helper below adds for the others.
    std::string lastChunk = kPost + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
    // The trailer given here must end its last line with CR LF, because the helper adds just the
    // one that forms the empty line. The request behind it would be answered if the section were
    // skipped without being checked.
    auto malformed = [&](std::string name, const std::string &trailer) {
        return answered(std::move(name), lastChunk + trailer + "\r\n" + kSmuggled, greeting("/a", "close"), Then::end);
    };
    // A value may be empty and may hold tabs, quotes, further colons and bytes above 0x7F; a name
    // may hold none of these. Folding is refused here although the header block accepts it, so the
    // two cannot share their line reader without a switch. In the first malformed row "Host: x"
    // would pass as a field: it is the request line, without a colon, that breaks the section.
    runCases({
        answered("field lines", lastChunk + "X-A: b\r\nX-B:\t\xc3\xa9 \"c\" d:e\r\nX-C:\r\n\r\n", greeting("/a"),
                 Then::canary),
        malformed("a request line after a field line", "X-A: b\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n"),
        malformed("a line without a colon", "X-A\r\n"),
        malformed("an empty name", ": b\r\n"),
        malformed("white space before the colon", "X-A : b\r\n"),
        malformed("white space at the start of the line", " X-A: b\r\n"),
        malformed("a folded line", "X-A: b\r\n c\r\n"),
        malformed("NUL in a value", "X-A: b\0c\r\n"s),
        malformed("DEL in a value", "X-A: b\x7f\r\n"),
        malformed("a byte above 0x7F in a name", "X\xff: b\r\n"),
    });
}

// A version that cannot be read gives the plain 400, while one that is read but not served, such
// as 3.0 or 0.0, gives the 400 with a reason. Both numbers may have leading zeros or a plus sign
// and may go up to 1000000; beyond that the version counts as unreadable.
TEST_P(Hostile, Versions) {
    // The argument is the whole last word of the request line, protocol name included, so rows can
    // also spoil the name or leave the word out. An empty one leaves the line ending in a space.
    auto get = [](const std::string &version) { return "GET /a " + version + "\r\nHost: x\r\n\r\n"; };
    // 4294967297 is 2^32 + 1 and would become 1 in a 32-bit number, turning either version into a
    // valid 1.1, so the limit has to be applied before the value is narrowed. The minor 1000000 is
    // accepted and answered like 1.1. An empty line before the first request is refused, although
    // line ends after a POST are dropped.
    runCases({
        answered("leading zero in the minor", get("HTTP/1.01"), greeting("/a"), Then::canary),
        answered("leading zero in the major", get("HTTP/01.1"), greeting("/a"), Then::canary),
        answered("plus signs", get("HTTP/+1.+1"), greeting("/a"), Then::canary),
        answered("the largest minor", get("HTTP/1.1000000"), greeting("/a"), Then::canary),
        rejected("negative minor", get("HTTP/1.-1"), kPlain400),
        rejected("negative major", get("HTTP/-1.1"), kPlain400),
        rejected("three numbers", get("HTTP/1.1.1"), kPlain400),
        rejected("a space in the version", get("HTTP/ 1.1"), kPlain400),
        rejected("junk after the minor", get("HTTP/1.1x"), kPlain400),
        rejected("a tab after the version", get("HTTP/1.1\t"), kPlain400),
        rejected("a major that wraps 32 bits to 1", get("HTTP/4294967297.1"), kPlain400),
        rejected("a minor that wraps 32 bits to 1", get("HTTP/1.4294967297"), kPlain400),
        rejected("a major beyond 64 bits", get("HTTP/99999999999999999999.1"), kPlain400),
        rejected("no dot", get("HTTP/2"), kPlain400),
        rejected("HTTPS", get("HTTPS/1.1"), kPlain400),
        rejected("an empty version", get(""), kPlain400),
        rejected("HTTP/3.0", get("HTTP/3.0"), reasoned400("unsupported protocol version")),
        rejected("the largest major", get("HTTP/1000000.0"), reasoned400("unsupported protocol version")),
        rejected("HTTP/0.0", get("HTTP/0.0"), reasoned400("unsupported protocol version")),
        rejected("a CR LF before the first request line", "\r\n" + get("HTTP/1.1"), kPlain400),
        answered("the HTTP/2 preface: its rest is never read as a request", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
                 "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
                 Then::end),
    });
}

// Puts any target, not only an absolute one, into an otherwise valid request; the rows for percent
// escapes and for the asterisk use it too. Host is x throughout, even where the target names
// another host, so a refusal can come only from the target or the method.
std::string absolute(const std::string &target, const char *method = "GET") {
    return std::string(method) + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

TEST_P(Hostile, AbsoluteFormAuthorities) {
    std::string body = "<a href=\"http://h/?x/y\">Moved Permanently</a>.\n\n";
    runCases({
        answered("a user name", absolute("http://user@h/x"), greeting("/x"), Then::canary),
        answered("the last at sign ends the userinfo", absolute("http://a@b@h/x"), greeting("/x"), Then::canary),
        answered("an empty userinfo", absolute("http://@h/x"), greeting("/x"), Then::canary),
        answered("an empty user and password", absolute("http://:@h/x"), greeting("/x"), Then::canary),
        answered("an escaped at sign in the user name", absolute("http://a%40b@h/x"), greeting("/x"), Then::canary),
        answered("a slash ends the authority before the at sign", absolute("http://a/@h/x"), greeting("/@h/x"),
                 Then::canary),
        answered("an empty authority", absolute("http:///x"), greeting("/x"), Then::canary),
        answered("an empty port", absolute("http://h:/x"), greeting("/x"), Then::canary),
        answered("two ports", absolute("http://h:1:2/x"), greeting("/x"), Then::canary),
        answered("an IPv6 literal with a port", absolute("http://[::1]:8080/x"), greeting("/x"), Then::canary),
        answered("a zone", absolute("http://[fe80::1%25eth0]/x"), greeting("/x"), Then::canary),
        answered("an escaped percent in the host", absolute("http://h%25/x"), greeting("/x"), Then::canary),
        answered("escaped bytes above 0x7F in the host", absolute("http://h%C3%A9/x"), greeting("/x"), Then::canary),
        answered("raw bytes above 0x7F in the host", absolute("http://h\xc3\xa9/x"), greeting("/x"), Then::canary),
        answered("a scheme without an authority", absolute("http:/x"), greeting("/x"), Then::canary),
        answered("a query right after the authority", absolute("http://h?x/y"),
                 "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: "
                 "http://h/?x/y\r\nDate: <date>\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body,
                 Then::canary),
        rejected("letters in the port", absolute("http://h:8a/x"), kPlain400),
        rejected("an unclosed bracket", absolute("http://[::1/x"), kPlain400),
        rejected("junk after the bracket", absolute("http://[::1]x/x"), kPlain400),
        rejected("an escaped ASCII byte in the host", absolute("http://h%2fx/y"), kPlain400),
        rejected("an escape cut short in the host", absolute("http://h%2/x"), kPlain400),
        rejected("a brace in the host", absolute("http://h{/x"), kPlain400),
        rejected("a hash in the authority", absolute("http://h#f/x"), kPlain400),
        rejected("a backslash in the authority", absolute("http://h\\x/y"), kPlain400),
        rejected("a bad escape in the userinfo", absolute("http://u%zz@h/x"), kPlain400),
        rejected("a bracket in the userinfo", absolute("http://a[b@h/x"), kPlain400),
        rejected("a zone escape for a slash", absolute("http://[fe80::1%25a%2F]/x"), kPlain400),
        rejected("a colon first", absolute("://h/x"), kPlain400),
        rejected("a digit first", absolute("1http://h/x"), kPlain400),
        answered("CONNECT to an authority", absolute("h:443", "CONNECT"),
                 "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n404 page not found\n",
                 Then::canary),
        answered("CONNECT to an absolute address takes it as authority and path", absolute("http://h/x", "CONNECT"),
                 greeting("//h/x"), Then::canary),
        rejected("CONNECT to an unclosed bracket", absolute("[::1", "CONNECT"), kPlain400),
    });
}

// Each percent sign in the path needs two hexadecimal digits, and one bad escape spoils the whole
// request even if valid ones come before it, as in "/%c3%a". The query is left out of the check,
// so "%zz" behind the question mark does no harm and the greeting shows the path alone.
TEST_P(Hostile, PercentEscapes) {
    std::string location = "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /etc"
                           "\r\nDate: <date>\r\nContent-Length: 39\r\n\r\n<a href=\"/etc\">Moved Permanently</a>.\n\n";
    // The dot segments are resolved after decoding: "/%2e%2e/%2E%2e/etc" becomes "/../../etc", and
    // as nothing lies above the root, that is "/etc". Because the result differs from the path
    // asked for, the reply is a redirect and not a greeting. The connection stays open, so the
    // canary is answered.
    runCases({
        rejected("a lone percent", absolute("/%"), kPlain400),
        rejected("a percent at the end", absolute("/a%"), kPlain400),
        rejected("one digit before the query", absolute("/%4?q"), kPlain400),
        rejected("a non-hex digit", absolute("/%g0"), kPlain400),
        rejected("a double percent", absolute("/%%41"), kPlain400),
        rejected("a UTF-8 sequence cut short", absolute("/%c3%a"), kPlain400),
        rejected("an escaped NUL then a lone percent", absolute("/%00%"), kPlain400),
        rejected("cut short in an absolute path", absolute("http://h/a%2"), kPlain400),
        answered("the query is not decoded", absolute("/ok?%zz%"), greeting("/ok"), Then::canary),
        answered("escaped dot segments are redirected", absolute("/%2e%2e/%2E%2e/etc"), location, Then::canary),
    });
}

TEST_P(Hostile, HeaderBlocksAroundTheBudget) {
    // The block loses its final CR LF, and the line without a colon takes that place with a new
    // empty line behind it. That makes 1040009 bytes, 12663 below the budget, so the size cannot
    // be the reason for the refusal and the 431 must not appear.
    std::string underBudgetBadLine =
        headerBlockOf(1040000).substr(0, 1040000 - 2) + "NoColon\r\n\r\n"; // well within the budget
    // The fields are six bytes each, so 100,000 of them make about 600 KB, well within the budget:
    // what is limited is the bytes of the block and not the number of its fields.
    std::string manyFields = kGet;
    for (int i = 0; i < 100000; ++i)
        manyFields += "A: b\r\n";
    // The empty line counts towards the budget, so exactly the budget passes and one byte more is
    // a 431, whether the bytes are spread over many lines or sit in one. The body is not counted:
    // the POST uses up the whole budget with its header block and still has its 100,000 bytes
    // read, or the canary behind them would go unanswered.
    runCases({
        answered("exactly the budget", headerBlockOf(kHeaderBudget), greeting("/b"), Then::canary),
        answered("one byte under the budget", headerBlockOf(kHeaderBudget - 1), greeting("/b"), Then::canary),
        rejected("one byte over the budget", headerBlockOf(kHeaderBudget + 1), k431),
        rejected("twice the budget", headerBlockOf(2 * kHeaderBudget), k431),
        rejected("a request line longer than the budget",
                 "GET /" + std::string(kHeaderBudget, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", k431),
        rejected("one field line longer than the budget",
                 kGet + "X-Big: " + std::string(kHeaderBudget, 'a') + "\r\n\r\n", k431),
        rejected("a bad line within the budget is a plain 400", underBudgetBadLine, kPlain400),
        answered("100,000 small fields", manyFields + "\r\n", greeting("/a"), Then::canary),
        answered("the budget is lifted for the body",
                 headerBlockOf(kHeaderBudget, "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n") +
                     std::string(100000, 'b'),
                 greeting("/b"), Then::canary),
    });
    // The peer sends the budget and nothing more, keeping its side open: a spent budget counts
    // as the end of the input, so the block is decided without waiting for bytes it could not
    // take. No canary: it would take the input past the budget.
    runTable({
        rejected("exactly the budget without a line end", "GET /" + std::string(kHeaderBudget - 5, 'a'), k431),
        rejected("exactly the budget in whole lines without the empty line",
                 headerBlockOf(kHeaderBudget + 2).substr(0, kHeaderBudget), k431),
    });
}

TEST_P(Hostile, EachRequestGetsAFreshBudget) {
    RawClient client = connect();
    std::string request = headerBlockOf(kHeaderBudget);
    // The sender works alongside the reads below, because the input is more than 2 MB: a send that
    // blocks until all of it is taken could wait for a server that itself waits for its replies to
    // be read. It is declared after the client it uses and so is destroyed before it.
    BackgroundSender sender(client, request + request + kCanary);
    for (int i = 0; i < 2; ++i) {
        // The two blocks together are twice the budget. A count that ran on from one request to
        // the next would refuse the second, and bytes of it that were read ahead together with the
        // first must not be lost or counted against the wrong one.
        auto reply = client.readReply();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->raw, greeting("/b"));
    }
    auto canary = client.readReply();
    ASSERT_TRUE(canary);
    EXPECT_EQ(canary->raw, kCanaryReply);
}

TEST_P(Hostile, ExpectationsHostsAndStrayLineEnds) {
    // A POST whose two-byte body is complete, so the line feeds that rows add behind it stand
    // between two requests and not in the body.
    std::string post = kPost + "Content-Length: 2\r\n\r\nok";
    // Up to four bytes of line ends after a POST are dropped; with a fifth, the next request line
    // is empty and the canary gets the plain 400 in place of its own reply. A body that comes with
    // 100-continue costs the connection even when all of it has arrived. For "OPTIONS *" the size
    // decides: 5 bytes are read and the connection is kept, 5000 are more than the 4096 allowed
    // and it closes. A second Host counts even when it is empty.
    runCases({
        answered("an unknown expectation closes after the 417", kGet + "Expect: foo\r\n\r\n",
                 "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
                 Then::end),
        answered("100-continue with a body closes after the reply",
                 kPost + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\nabcde", greeting("/a", "close"), Then::end),
        rejected("a second, empty Host", "GET / HTTP/1.1\r\nHost: x\r\nHost:\r\n\r\n",
                 reasoned400("too many Host headers")),
        rejected("an at sign in Host", "GET / HTTP/1.1\r\nHost: u@h\r\n\r\n", reasoned400("malformed Host header")),
        answered("a comma in Host", "GET /a HTTP/1.1\r\nHost: a,b\r\n\r\n", greeting("/a"), Then::canary),
        answered("four bare LF after a POST are dropped", post + "\n\n\n\n", greeting("/a"), Then::canary),
        answered("a fifth LF after a POST is an empty request line", post + "\n\n\n\n\n", greeting("/a"),
                 Then::plain400),
        answered("OPTIONS * with a body beyond 4096 bytes",
                 "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
                 "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", Then::end),
        answered("OPTIONS * with a small body", "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde",
                 "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", Then::canary),
        answered("an asterisk target with GET", absolute("*"),
                 "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
                 Then::end),
    });
}

// Hostile is only another name for WireTest, but GoogleTest files the tests under the name written
// in each TEST_P, so the same name has to be used here.
GREETER_WIRE_SUITE(Hostile);

} // namespace
} // namespace greeter::testing
