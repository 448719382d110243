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
// What is accepted: the chunked coding of RFC 9112 section 7.1, within the bounds below.
//   chunked-body   = *chunk last-chunk trailer-section CRLF
//   chunk          = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
//   last-chunk     = 1*"0" [ chunk-ext ] CRLF
//   chunk-size     = 1*HEXDIG            ; either case; a value above 2^63 - 1 is malformed
//   chunk-ext      = *( BWS ";" BWS token [ BWS "=" BWS ( token / quoted-string ) ] )   ; 7.1.1
//   BWS            = *( SP / HTAB )
//   quoted-string  = DQUOTE *( qdtext / quoted-pair ) DQUOTE                  ; RFC 9110 5.6.4
//   qdtext         = HTAB / SP / %x21 / %x23-5B / %x5D-7E / %x80-FF
//   quoted-pair    = "\" ( HTAB / SP / %x21-7E / %x80-FF )
//   trailer-section = *( field-line CRLF )                                               ; 7.1.2
//   field-line     = token ":" *( HTAB / SP / %x21-7E / %x80-FF )
// So white space after the size or after an extension must lead to another ";", an extension
// needs a name, "=" needs a value, and a trailer line is a token, a colon and a value free of
// control bytes and DEL: a request line, white space before the colon or at the start of a line
// (no folding in trailers) and a line without a colon are malformed. Extensions and trailer
// fields are checked, never kept.
// Every line end is CR LF. A bare LF, or a CR not followed by LF, is malformed: a peer that frames
// differently from an intermediary must not be able to hide a request in a body.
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

namespace greeter::http1 {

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
    // The states from size to extQuotedEnd lie inside a size line, after its first byte.
    enum class State : std::uint8_t {
        sizeStart,     // before the first digit of a size line
        size,          // in the digits
        sizeBlank,     // white space after the digits or a value: ";" must follow
        extStart,      // after ";", before the extension's name
        extName,       // in the name
        extNameBlank,  // white space after the name: "=" or the next ";" must follow
        extValueStart, // after "=", before the value
        extToken,      // in a token value
        extQuoted,     // inside a quoted value
        extQuotedPair, // after a backslash inside a quoted value
        extQuotedEnd,  // after the closing quote
        sizeLf,        // CR of the size line seen
        data,          // value_ data bytes still to come
        dataCr,        // data ended, CR expected
        dataLf,        // LF expected
        trailerStart,  // at the start of a trailer line or of the final empty line
        trailerName,   // in a trailer field's name
        trailerValue,  // after the colon
        trailerLf,     // CR of a trailer line seen
        endLf,         // CR of the final empty line seen
        done,
        malformed,
    };

    State state_ = State::sizeStart;
    std::uint64_t value_ = 0;        // the size being read, then the data left in the chunk
    std::uint32_t lineBytes_ = 0;    // bytes of the current size or trailer line, CR LF excluded
    std::uint32_t trailerBytes_ = 0; // bytes of the trailer section so far
};

} // namespace greeter::http1
