// The quoted form of a byte string: a double quote, each unit of the text written by the rules
// below, and a double quote. A unit is an ASCII byte, a well-formed UTF-8 sequence of 2 to 4
// bytes, or a single byte that does not begin a well-formed sequence (see text/utf8.h).
//
//   unit                             written as
//   U+0022 double quote, U+005C      a backslash and the character itself
//   a printable code point           its bytes, unchanged (text/printable.h)
//   U+0007 to U+000D                 a backslash and one of the letters a b t n v f r
//   any other code point < U+0020    \x and 2 hexadecimal digits
//   any other code point < U+10000   \u and 4 hexadecimal digits
//   any other code point             \U and 8 hexadecimal digits
//   an ill-formed byte               \x and 2 hexadecimal digits
//
// Hexadecimal digits are lowercase and fill their width. The result is always well-formed UTF-8
// with no byte 00 to 1F or 7F. Example: 2F E2 82 41 gives "/\xe2\x82A" (with the quotes).
#pragma once

#include "text/byte_buffer.h"

#include <string_view>

namespace greeter::text {

// Appends the quoted form of in, with its delimiting double quotes, to out; out keeps what it held
// before. in must not view out.
void appendQuoted(ByteBuffer &out, std::string_view in);

} // namespace greeter::text
