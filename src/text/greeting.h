// The greeting: "Hello, " followed by the quoted form (text/quote.h) of the HTML-escaped
// (text/html_escape.h) request path. Always well-formed UTF-8, with no byte 00 to 1F or 7F and no
// line end; 9 bytes for an empty path, at most 9 + 6 * path.size() bytes in all.
//
// Example: the path /<b>&'" gives  Hello, "/&lt;b&gt;&amp;&#39;&#34;"
#pragma once

#include "text/byte_buffer.h"

#include <string_view>

namespace greeter::text {

// Appends the greeting for path to out; out keeps what it held before. The escape and the quoting
// run as one pass over path, written straight into out's room; a reused out allocates nothing in
// the steady state. path must not view out.
void appendGreeting(ByteBuffer &out, std::string_view path);

} // namespace greeter::text
