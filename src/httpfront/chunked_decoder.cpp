/*
 * Walks a chunked message body as a state machine that reports how many input bytes it used and
 * how many of them were chunk data, without copying the data. The state, the bytes left of the
 * current chunk and the line and trailer counts persist between feed calls, so the next call must
 * begin at the first unconsumed byte. A nonzero size leads through the data and back to the next
 * size line; a zero size leads to the trailer lines and the blank line that ends the body.
 */
#include "httpfront/chunked_decoder.h"

#include "httpfront/http_chars.h"

#include <algorithm>

namespace greeter::httpfront {
namespace {

// The limit for one chunk is 2^63 - 1, so an accepted size also fits a signed 64-bit count.
constexpr std::uint64_t kMaxChunkSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

} // namespace

ChunkedStatus ChunkedDecoder::status() const {
    switch (state_) {
    case State::done:
        return ChunkedStatus::done;
    case State::malformed:
        return ChunkedStatus::malformed;
    case State::sizeStart:
    case State::size:
    case State::sizeBlank:
    case State::extension:
    case State::sizeLf:
    case State::data:
    case State::dataCr:
    case State::dataLf:
    case State::trailerStart:
    case State::trailer:
    case State::trailerLf:
    case State::endLf:
        return ChunkedStatus::needMore;
    }
    return ChunkedStatus::malformed;
}

ChunkedStep ChunkedDecoder::feed(std::span<const char> input, std::uint64_t maxData) {
    ChunkedStep step;
    std::size_t i = 0;

    // Each byte is judged from the state and that byte alone, which is what makes the outcome
    // independent of how the input is split. An offending byte is left unconsumed.
    const auto fail = [&] {
        state_ = State::malformed;
        step.consumed = i;
        step.status = ChunkedStatus::malformed;
        return step;
    };
    // The counter goes up before the comparison, so a line of exactly the limit passes and one
    // more byte fails.
    const auto lineByte = [&] { return ++lineBytes_ <= kMaxChunkLineBytes; };
    // Runs over the whole trailer section, the CR and LF of its lines included, while lineBytes_
    // starts again at each trailer line.
    const auto trailerByte = [&] { return ++trailerBytes_ <= kMaxTrailerBytes; };

    // Without this exit a limit of 0 would still consume the size line before the data state
    // stopped.
    if (maxData == 0) {
        step.status = status();
        return step;
    }
    while (i < input.size()) {
        const char c = input[i];
        switch (state_) {
        case State::sizeStart: {
            const int digit = hexDigitValue(c);
            if (digit < 0)
                return fail();
            value_ = static_cast<std::uint64_t>(digit);
            lineBytes_ = 1;
            state_ = State::size;
            break;
        }
        case State::size: {
            const int digit = hexDigitValue(c);
            if (digit >= 0) {
                // The division tests value_ * 16 + digit against the limit without computing it,
                // since the product could wrap. If value_ is a 7 followed by 14 f digits and the
                // new digit is f, the quotient equals value_ and the result is exactly 2^63 - 1;
                // an 8 followed by 14 zeros fails with any further digit. Leading zeros leave
                // value_ at 0, so only the line limit stops them.
                if (value_ > (kMaxChunkSize - static_cast<std::uint64_t>(digit)) / 16 || !lineByte())
                    return fail();
                value_ = value_ * 16 + static_cast<std::uint64_t>(digit);
            } else if (c == ' ' || c == '\t') {
                if (!lineByte())
                    return fail();
                state_ = State::sizeBlank;
            } else if (c == ';') {
                if (!lineByte())
                    return fail();
                state_ = State::extension;
            } else if (c == '\r') {
                state_ = State::sizeLf;
            } else {
                return fail();
            }
            break;
        }
        // Once a blank has followed the size, no more digits may come: "5 5" is malformed.
        case State::sizeBlank:
            if (c == ' ' || c == '\t') {
                if (!lineByte())
                    return fail();
            } else if (c == ';') {
                if (!lineByte())
                    return fail();
                state_ = State::extension;
            } else if (c == '\r') {
                state_ = State::sizeLf;
            } else {
                return fail();
            }
            break;
        // Extension bytes are skipped unread up to the CR, but they count toward the line limit
        // and a bare LF is refused.
        case State::extension:
            if (c == '\r') {
                state_ = State::sizeLf;
            } else if (c == '\n' || !lineByte()) {
                return fail();
            }
            break;
        case State::sizeLf:
            if (c != '\n')
                return fail();
            if (value_ == 0) {
                trailerBytes_ = 0;
                state_ = State::trailerStart;
            } else {
                state_ = State::data;
            }
            break;
        case State::data: {
            // Data is skipped in bulk: the one place where the decoder moves by more than a byte.
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>({value_, static_cast<std::uint64_t>(input.size() - i), maxData - step.data}));
            // take is at least 1: a size of 0 never enters this state, input remains, and reaching
            // maxData returns below. So the loop advances, and the continue skips the ++i because
            // i has already moved.
            i += take;
            step.data += take;
            value_ -= take;
            if (value_ == 0)
                state_ = State::dataCr;
            if (step.data == maxData) {
                // Stop even when the body's end is already in the input: the caller asked for
                // no more data than this and must not learn more than that it got it.
                step.consumed = i;
                return step;
            }
            continue;
        }
        case State::dataCr:
            if (c != '\r')
                return fail();
            state_ = State::dataLf;
            break;
        case State::dataLf:
            if (c != '\n')
                return fail();
            state_ = State::sizeStart;
            break;
        case State::trailerStart:
            if (c == '\r') {
                state_ = State::endLf;
                break;
            }
            lineBytes_ = 0;
            state_ = State::trailer;
            continue; // the byte belongs to the trailer line: judge it there
        case State::trailer:
            if (c == '\r') {
                if (!trailerByte())
                    return fail();
                state_ = State::trailerLf;
            } else if (c == '\n' || !lineByte() || !trailerByte()) {
                return fail();
            }
            break;
        case State::trailerLf:
            if (c != '\n' || !trailerByte())
                return fail();
            state_ = State::trailerStart;
            break;
        case State::endLf:
            if (c != '\n')
                return fail();
            state_ = State::done;
            // The final LF is counted here because the return bypasses ++i. Bytes after it stay
            // unconsumed, so "0\r\n\r\nGET" reports 5.
            step.consumed = i + 1;
            step.status = ChunkedStatus::done;
            return step;
        case State::done:
        case State::malformed:
            step.status = status();
            return step;
        }
        ++i;
    }
    step.consumed = i;
    step.status = status();
    return step;
}

} // namespace greeter::httpfront
