// The framing checks of intake: how the body of a request is delimited (RFC 9112 section 6), read
// from its fields once the header block is complete. Internal to src/http1 (the request parser's).
#pragma once

#include "http1/request.h"
#include "http1/request_parser.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace greeter::http1 {

// The field lines that frame the body, as the builder of the fields finds them while it builds
// them: how many there are of each name, and the value of the first.
struct FramingFields {
    std::size_t transferEncodings = 0; // lines named Transfer-Encoding
    std::size_t contentLengths = 0;    // lines named Content-Length
    std::string_view firstTransferEncoding;
    std::string_view firstContentLength;
};

// The three checks, each on a request that has the fields it reads (checkFraming calls them).
// Transfer-Encoding: on a request with the field. Content-Length: with the field, and a body not
// chunked. Trailer: with a chunked body.
[[nodiscard]] std::optional<RejectKind> checkTransferCoding(Request &out, const FramingFields &framing);
[[nodiscard]] std::optional<RejectKind> checkContentLength(Request &out, const FramingFields &framing);
[[nodiscard]] std::optional<RejectKind> checkTrailer(const Request &out);

// Transfer-Encoding, then Content-Length, then Trailer, on the fields of a complete header block,
// of which framing says what it holds: sets out.body (chunked, a length, or none) and
// out.ambiguousFraming, and drops the fields that do not count (a Transfer-Encoding ignored below
// HTTP/1.1, every Content-Length beside chunked, the repeats of an agreeing Content-Length). The
// first fault found, if any, is returned: a transfer coding other than chunked or identity is
// notImplemented, every other fault badRequest. Each check reads fields that most requests do not
// have, and runs only where they are.
[[nodiscard]] inline std::optional<RejectKind> checkFraming(Request &out, const FramingFields &framing) {
    if (framing.transferEncodings > 0)
        if (const std::optional<RejectKind> rejection = checkTransferCoding(out, framing))
            return rejection;
    if (framing.contentLengths > 0 && out.body.kind != BodyKind::chunked)
        if (const std::optional<RejectKind> rejection = checkContentLength(out, framing))
            return rejection;
    if (out.body.kind == BodyKind::chunked)
        return checkTrailer(out);
    return std::nullopt;
}

} // namespace greeter::http1
