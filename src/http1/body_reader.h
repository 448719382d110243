// BodyReader: reads an unread request body out of the connection's input and throws it away.
//
// The connection never holds a body: bytes are consumed from its input buffer as they arrive.
// The body ends where its framing says (RFC 9112 6.3): a Content-Length body counts down its
// unread rest; a chunked body goes through the chunked decoder, which keeps only a few integers
// of state.
#pragma once

#include "http1/chunked_decoder.h"
#include "http1/request.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace greeter::http1 {

class BodyReader {
public:
    // Inline: every request starts one, most with no body.
    void start(const BodyFraming &framing) {
        kind_ = framing.kind;
        remaining_ = framing.kind == BodyKind::contentLength ? framing.contentLength : 0;
        finished_ = !framing.declaresBody();
        failed_ = false;
        chunked_.reset();
    }

    // Discards body bytes at the front of input, at most maxData bytes of body data. Returns the
    // number of input bytes consumed (framing included); dataDiscarded grows by the data bytes.
    std::size_t discard(std::span<const char> input, std::size_t maxData, std::size_t &dataDiscarded);

    bool finished() const { return finished_; } // read to its end (or there was none)
    bool failed() const { return failed_; }     // malformed, or the input ended early
    void fail() { failed_ = true; }

    BodyKind kind() const { return kind_; }
    std::int64_t unreadLength() const { return remaining_; } // Content-Length bodies

private:
    BodyKind kind_ = BodyKind::none;
    std::int64_t remaining_ = 0;
    bool finished_ = true;
    bool failed_ = false;
    ChunkedDecoder chunked_;
};

} // namespace greeter::http1
