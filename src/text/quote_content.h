// Internal to src/text: the loop shared by the quoted form and the greeting. Not for other folders.
//
// The same loop serves the plain quoting step and the quoting step fused with the HTML escape:
// the five HTML replacements are printable ASCII, so the quoting step would write them unchanged,
// and the escape never touches a byte inside a multi-byte sequence. Fusing them is therefore exact.
#pragma once

#include "text/byte_buffer.h"

#include <cstddef>
#include <string_view>

namespace greeter::text::detail {

enum class QuoteMode {
    quoteOnly,         // the quoting step alone
    htmlEscapeAndQuote // each of & ' < > " HTML-escaped first, then quoted
};

// What is written before the quoted content: up to eight bytes, its opening double quote last,
// held in a word so that it is copied in one store.
struct Opening {
    char bytes[8];
    std::size_t size;
};

// Appends opening, the content of the quoted form of in (HTML-escaped first under
// htmlEscapeAndQuote) and the closing double quote. Makes room once for opening, in and some slack
// beyond, and more only when escapes need it, so that a reused out allocates nothing in the
// steady state. in must not view out. Instantiated for both modes.
template <QuoteMode mode> void appendQuoted(ByteBuffer &out, Opening opening, std::string_view in);

} // namespace greeter::text::detail
