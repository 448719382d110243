/*
 * Skips over a message body piece by piece, counting a Content-Length down or running the chunked
 * decoder; start resets the state that successive discard calls share, so it must run before each
 * body.
 */
#include "httpfront/body_reader.h"

#include <algorithm>

namespace greeter::httpfront {

void BodyReader::start(const BodyFraming &framing) {
    kind_ = framing.kind;
    remaining_ = framing.kind == BodyKind::contentLength ? framing.contentLength : 0;
    finished_ = !framing.declaresBody();
    failed_ = false;
    chunked_ = ChunkedDecoder{};
}

// Returns the bytes taken from input, chunk framing included; dataDiscarded is added to, not set,
// so it can total several calls.
std::size_t BodyReader::discard(std::span<const char> input, std::size_t maxData, std::size_t &dataDiscarded) {
    if (finished_ || failed_)
        return 0;
    if (kind_ == BodyKind::contentLength) {
        std::size_t n = std::min({input.size(), maxData, static_cast<std::size_t>(remaining_)});
        remaining_ -= static_cast<std::int64_t>(n);
        dataDiscarded += n;
        finished_ = remaining_ == 0;
        return n;
    }
    // Chunked: never feed the decoder more than the data still allowed, so data stays within it.
    std::size_t consumed = 0;
    // With maxData 5 and input "5\r\nhello\r\n", the first slice "5\r\nhe" yields 2 data bytes,
    // the next is cut to "llo", and the loop ends with 8 bytes consumed and the closing CR LF left
    // for a later call.
    while (maxData > 0 && consumed < input.size()) {
        std::span<const char> slice = input.subspan(consumed, std::min(input.size() - consumed, maxData));
        ChunkedStep step = chunked_.feed(slice);
        consumed += step.consumed;
        dataDiscarded += step.data;
        maxData -= step.data;
        if (step.status == ChunkedStatus::done) {
            finished_ = true;
            break;
        }
        if (step.status == ChunkedStatus::malformed) {
            failed_ = true;
            break;
        }
        if (step.consumed < slice.size() || step.consumed == 0)
            break; // the decoder needs more bytes than this slice holds
    }
    return consumed;
}

} // namespace greeter::httpfront
