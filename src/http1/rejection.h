// A refused request: what intake found wrong with it (RejectKind), and the raw rejection reply
// that answers each kind, from one table.
//
// A raw rejection reply (rejectionOf) is a status line that always says HTTP/1.1, with the
// status's reason or, for the 400s with a reason, "Bad Request: " and the reason; the fields
// Content-Type "text/plain; charset=utf-8" and Connection "close" and no other (no Date, no
// Content-Length); and a short body without a line end, which the close of the connection ends.
// The one writer (reply.h) writes it; the connection then closes, after a linger for the 431.
#pragma once

#include "http1/reply.h"

#include <string>
#include <string_view>

namespace greeter::http1 {

enum class RejectKind {
    badRequest,         // 400, no reason: request line, header block, framing fields
    headerTooLarge,     // 431 (RFC 6585 5): a line or header block failure with the budget spent
    notImplemented,     // 501: a transfer coding other than chunked or identity (RFC 9112 6.1)
    unsupportedVersion, // 400 "unsupported protocol version"
    missingHost,        // 400 "missing required Host header" (RFC 9112 3.2, as the two below)
    tooManyHosts,       // 400 "too many Host headers"
    malformedHost,      // 400 "malformed Host header"
    invalidHeaderName,  // 400 "invalid header name"
    invalidHeaderValue, // 400 "invalid header value"
};

// The raw rejection reply for a kind: the reply value and its body (constant text).
struct Rejection {
    Reply reply;
    std::string_view body;
};
[[nodiscard]] Rejection rejectionOf(RejectKind kind);

// The bytes of the raw rejection reply for kind, as writeReply writes them.
[[nodiscard]] std::string rejectionReply(RejectKind kind);

} // namespace greeter::http1
