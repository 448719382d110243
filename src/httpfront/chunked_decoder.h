// Incremental decoder of a chunked request body, for a server that discards the body.
//
// Feed it the bytes that follow the request's header block, in pieces of any size. Each call
// reports how many input bytes it consumed, how many of those were body data, and a status:
//   - needMore: every byte given was consumed (or the data budget was reached); the body has not
//     ended. At the end of the input this means the body was cut short.
//   - done: the last chunk and the trailer section have ended; consumed stops right after the
//     final CR LF, so bytes of a following request are left untouched.
//   - malformed: consumed stops before the first offending byte.
// After done or malformed, further calls consume nothing and repeat that status. The decoder
// copies nothing and keeps no pointer into the input: body data is only counted, and the caller
// drops it. Its state is a few integers, so any fragmentation of the same bytes gives the same
// totals and the same final status.
//
// What is accepted:
//   chunk      = size *(SP / HTAB) [ ";" extension ] CRLF data CRLF
//   last chunk = one or more "0" digits, the same way, then trailer lines, then an empty line
//   - size: one or more hex digits, either case, leading zeros allowed; a value above 2^63 - 1
//     is malformed, as is anything else after the digits (a sign, "0x", a space then junk);
//   - extension: everything from ";" to the line end, not interpreted;
//   - trailer lines: everything up to CR LF, not interpreted;
//   - every line end is CR LF. A bare LF, or a CR not followed by LF, is malformed: a peer that
//     frames differently from an intermediary must not be able to hide a request in a body.
// Bounds, so that a peer cannot make the decoder scan without progress:
//   - a size line (extensions included) or a trailer line longer than kMaxChunkLineBytes bytes,
//     not counting its CR LF, is malformed;
//   - a trailer section longer than kMaxTrailerBytes bytes, CR LFs counted, the final empty line
//     not counted, is malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace greeter::httpfront {

inline constexpr std::size_t kMaxChunkLineBytes = 4096;
inline constexpr std::size_t kMaxTrailerBytes = 16384;

enum class ChunkedStatus { needMore, done, malformed };

struct [[nodiscard]] ChunkedStep {
    std::size_t consumed = 0; // input bytes used, framing and data
    std::size_t data = 0;     // how many of them were body data
    ChunkedStatus status = ChunkedStatus::needMore;
};

class ChunkedDecoder {
public:
    // Decodes from the start of input. At most maxData body data bytes are consumed by this
    // call: once it has consumed that many it returns needMore at once, even when the body's
    // end follows in the input (so a body of exactly maxData bytes is not seen to end; a budget
    // of the limit plus one tells "within the limit" from "over it"). maxData 0 consumes nothing.
    ChunkedStep feed(std::span<const char> input, std::uint64_t maxData = std::numeric_limits<std::uint64_t>::max());

    [[nodiscard]] ChunkedStatus status() const;

    // Back to the start of a new body.
    void reset() { *this = ChunkedDecoder{}; }

private:
    enum class State : std::uint8_t {
        sizeStart,    // before the first digit of a size line
        size,         // in the digits
        sizeBlank,    // spaces or tabs after the digits
        extension,    // after ";"
        sizeLf,       // CR of the size line seen
        data,         // value_ data bytes still to come
        dataCr,       // data ended, CR expected
        dataLf,       // LF expected
        trailerStart, // at the start of a trailer line or of the final empty line
        trailer,      // inside a trailer line
        trailerLf,    // CR of a trailer line seen
        endLf,        // CR of the final empty line seen
        done,
        malformed,
    };

    State state_ = State::sizeStart;
    std::uint64_t value_ = 0;        // the size being read, then the data left in the chunk
    std::uint32_t lineBytes_ = 0;    // bytes of the current size or trailer line, CR LF excluded
    std::uint32_t trailerBytes_ = 0; // bytes of the trailer section so far
};

} // namespace greeter::httpfront
