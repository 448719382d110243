#include "http1/chunked_decoder.h"

#include "http1/char_classes.h"

#include <algorithm>

namespace greeter::http1 {
namespace {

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
    case State::extStart:
    case State::extName:
    case State::extNameBlank:
    case State::extValueStart:
    case State::extToken:
    case State::extQuoted:
    case State::extQuotedPair:
    case State::extQuotedEnd:
    case State::sizeLf:
    case State::data:
    case State::dataCr:
    case State::dataLf:
    case State::trailerStart:
    case State::trailerName:
    case State::trailerValue:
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
    const auto lineByte = [&] { return ++lineBytes_ <= kMaxChunkLineBytes; };
    const auto trailerByte = [&] { return ++trailerBytes_ <= kMaxTrailerBytes; };
    // After the size or an extension's value: white space (then ";"), ";" or the line end.
    const auto afterSizeOrValue = [&](char c) {
        if (isSpaceOrTab(c))
            state_ = State::sizeBlank;
        else if (c == ';')
            state_ = State::extStart;
        else if (c == '\r')
            state_ = State::sizeLf;
        else
            return false;
        return true;
    };

    if (maxData == 0) {
        step.status = status();
        return step;
    }
    while (i < input.size()) {
        const char c = input[i];
        // Every byte of a size line but its line end counts towards the line's bound.
        if (state_ >= State::size && state_ <= State::extQuotedEnd && c != '\r' && !lineByte())
            return fail();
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
                if (value_ > (kMaxChunkSize - static_cast<std::uint64_t>(digit)) / 16)
                    return fail();
                value_ = value_ * 16 + static_cast<std::uint64_t>(digit);
            } else if (!afterSizeOrValue(c)) {
                return fail();
            }
            break;
        }
        case State::sizeBlank:
            // BWS before the ";" of the next extension: nothing else may follow it.
            if (c == ';')
                state_ = State::extStart;
            else if (!isSpaceOrTab(c))
                return fail();
            break;
        case State::extStart:
            if (isTokenChar(c))
                state_ = State::extName;
            else if (!isSpaceOrTab(c))
                return fail();
            break;
        case State::extName:
            if (isSpaceOrTab(c))
                state_ = State::extNameBlank;
            else if (c == '=')
                state_ = State::extValueStart;
            else if (c == ';')
                state_ = State::extStart;
            else if (c == '\r')
                state_ = State::sizeLf;
            else if (!isTokenChar(c))
                return fail();
            break;
        case State::extNameBlank:
            // BWS before "=", or before the ";" of the next extension.
            if (c == '=')
                state_ = State::extValueStart;
            else if (c == ';')
                state_ = State::extStart;
            else if (!isSpaceOrTab(c))
                return fail();
            break;
        case State::extValueStart:
            if (isTokenChar(c))
                state_ = State::extToken;
            else if (c == '"')
                state_ = State::extQuoted;
            else if (!isSpaceOrTab(c))
                return fail();
            break;
        case State::extToken:
            if (!isTokenChar(c) && !afterSizeOrValue(c))
                return fail();
            break;
        case State::extQuoted:
            // qdtext is what a field value may hold, less the quote and the backslash.
            if (c == '"')
                state_ = State::extQuotedEnd;
            else if (c == '\\')
                state_ = State::extQuotedPair;
            else if (isForbiddenInValue(c))
                return fail();
            break;
        case State::extQuotedPair:
            // Any byte a field value may hold can be escaped.
            if (isForbiddenInValue(c))
                return fail();
            state_ = State::extQuoted;
            break;
        case State::extQuotedEnd:
            if (!afterSizeOrValue(c))
                return fail();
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
            if (!isTokenChar(c))
                return fail(); // a colon, white space (folding) or junk at the start of a line
            lineBytes_ = 0;
            state_ = State::trailerName;
            continue; // the byte belongs to the trailer line: judge it there
        case State::trailerName:
            if (!lineByte() || !trailerByte())
                return fail();
            if (c == ':')
                state_ = State::trailerValue;
            else if (!isTokenChar(c))
                return fail(); // white space before the colon, or a line without one
            break;
        case State::trailerValue:
            if (c == '\r') {
                if (!trailerByte())
                    return fail();
                state_ = State::trailerLf;
            } else if (isForbiddenInValue(c) || !lineByte() || !trailerByte()) {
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

} // namespace greeter::http1
