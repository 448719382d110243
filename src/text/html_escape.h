// HTML escaping of bytes: each of the five bytes & ' < > " is replaced by a character reference,
// every other byte (80 to FF included) is copied unchanged, in one pass that never rescans its
// output.
//
//   &  ->  &amp;     '  ->  &#39;     <  ->  &lt;     >  ->  &gt;     "  ->  &#34;
//
// The input need not be UTF-8: all five bytes are ASCII, so they never occur inside a multi-byte
// sequence, and ill-formed bytes pass through intact.
#pragma once

#include <string>
#include <string_view>

namespace greeter::text {

// Appends the escaped form of in to out; out keeps what it held before. in must not view out.
void appendHtmlEscaped(std::string &out, std::string_view in);

} // namespace greeter::text
