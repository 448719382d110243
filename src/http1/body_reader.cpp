/*
 * Drops body bytes by countdown or through the chunked decoder, latching the end or failure so
 * later calls consume nothing.
 */
#include "http1/body_reader.h"

#include <algorithm>

namespace greeter::http1 {

std::size_t BodyReader::discard(std::span<const char> input, std::size_t maxData, std::size_t &dataDiscarded) {
    if (finished_ || failed_)
        return 0;
    if (kind_ == BodyKind::contentLength) {
        // With 10 input bytes and 4 remaining, n is at most 4, leaving a following request's bytes
        // unconsumed.
        std::size_t n = std::min({input.size(), maxData, static_cast<std::size_t>(remaining_)});
        remaining_ -= static_cast<std::int64_t>(n);
        dataDiscarded += n;
        finished_ = remaining_ == 0;
        return n;
    }
    ChunkedStep step = chunked_.feed(input, maxData);
    dataDiscarded += step.data;
    // needMore sets neither flag: a chunked body whose data exactly meets maxData finishes only in
    // a later call.
    if (step.status == ChunkedStatus::done)
        finished_ = true;
    else if (step.status == ChunkedStatus::malformed)
        failed_ = true;
    return step.consumed;
}

} // namespace greeter::http1
