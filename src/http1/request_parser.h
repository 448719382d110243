// Incremental parser of one HTTP/1.x request line and header block, with the checks of intake.
//
// The connection calls parseRequest each time more bytes of a request have arrived, with all the
// bytes it holds from the start of that request onward (they may run on into the body and into
// pipelined requests), and with the same ParserState and Request until a final status comes back.
// The state remembers how far the bytes have been scanned, so a header block that trickles in is
// scanned once in all, not once per call.
//
// Outcomes:
// - incomplete: more bytes are needed; nothing in input has been changed. Call again with the
//   same bytes plus whatever arrives (the buffer may move in between; its content may not change).
// - complete: out holds the parsed request and consumed is the length of the request line and
//   header block, with any line ends dropped before it, so the body (if any) starts at
//   input[consumed]. If out.expect is ExpectKind::unsupported the caller answers with the 417
//   reply instead of routing.
// - rejected: rejection says what was wrong (rejection.h); the caller answers with its raw
//   rejection reply and ends the connection as that reply says.
// - endWithoutReply: the input ended before the first byte of a request line; close silently.
// On every final status the state is reset, ready for the next request on the connection.
//
// Budget: only the first kHeaderReadBudget bytes are examined. Once that many are buffered
// without a complete header block, the input counts as ended there, and a failure of the line or
// header block checks that came only with the budget spent gives headerTooLarge.
//
// On complete, out's views point into input (method, target, version text, field names and
// values) or into out's own storage (decoded target parts); they stay valid until the next parse
// into out, and the ones into input as long as the caller keeps those bytes where they are. To
// build them without allocating, the parser rewrites field lines in place within
// input[0, consumed): names are put into canonical form and continuation lines joined; the
// request line is left as sent. After a rejection, out and input[0, kHeaderReadBudget) hold
// unspecified content.
#pragma once

#include "http1/rejection.h"
#include "http1/request.h"

#include <cstddef>
#include <span>
#include <string_view>

namespace greeter::http1 {

// Bytes that one request's line and header block may take: the 1,048,576-byte header size
// limit plus 4,096.
constexpr std::size_t kHeaderReadBudget = 1048576 + 4096;

enum class ParseStatus { incomplete, complete, rejected, endWithoutReply };

// The two kinds side by side make sixteen bytes, which a call returns in two registers.
struct [[nodiscard]] ParseResult {
    ParseStatus status = ParseStatus::incomplete;
    RejectKind rejection = RejectKind::badRequest; // rejected only
    std::size_t consumed = 0;                      // complete only; 0 otherwise
};

// Where scanning of the current request stopped. Belongs to one connection; default-constructed
// (or reset) at the start of each request, which parseRequest does itself on a final status. What
// it holds is the parser's alone.
class ParserState {
public:
    void reset() { cursor_ = Cursor{}; }

private:
    friend struct ParserStateAccess; // request_parser.cpp: the one reader and writer of the cursor

    struct Cursor {
        enum class Stage : unsigned char {
            start,        // line ends after a POST not yet dropped
            requestLine,  // looking for the end of the request line
            blockStart,   // request line valid; the block's first byte not yet seen
            fieldLine,    // looking for the end of a line that begins a field line (or ends the block)
            afterLine,    // a line of a field line ended; waiting for the byte that tells whether it continues
            continuation, // looking for the end of a continuation line
        };
        Stage stage = Stage::start;
        bool colonSeen = false;           // the field line so far (with continuations) holds a ":"
        std::size_t requestLineStart = 0; // after the dropped line ends
        std::size_t requestLineEnd = 0;   // without CR LF
        std::size_t blockStart = 0;       // first byte of the header block
        std::size_t lineStart = 0;        // first byte of the line being scanned
        std::size_t scanned = 0;          // bytes before this have been scanned
    };
    Cursor cursor_;
};

// afterPost: the previous request on this connection had the method "POST".
ParseResult parseRequest(std::span<char> input, bool inputEnded, bool afterPost, ParserState &state, Request &out);

} // namespace greeter::http1
