// The framing checks of intake: how the body of a request is delimited (RFC 9112 section 6), read
// from its fields once the header block is complete. Internal to src/http1 (the request parser's).
#pragma once

#include "http1/request.h"
#include "http1/request_parser.h"

#include <optional>

namespace greeter::http1 {

// Transfer-Encoding, then Content-Length, then Trailer, on the fields of a complete header block:
// sets out.body (chunked, a length, or none) and out.ambiguousFraming, and drops the fields that
// do not count (a Transfer-Encoding ignored below HTTP/1.1, every Content-Length beside chunked,
// the repeats of an agreeing Content-Length). The first fault found, if any, is returned: a
// transfer coding other than chunked or identity is notImplemented, every other fault badRequest.
[[nodiscard]] std::optional<RejectKind> checkFraming(Request &out);

} // namespace greeter::http1
