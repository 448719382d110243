// The canonical-path redirect: its new address, its Location value and its body.
//
// The redirect answers a request whose request path differs from its canonical path, with status
// 301 (RFC 9110 section 15.4.2) and the new address in a Location field (RFC 9110 section
// 10.2.2). The new address U is built from the parts of the parsed request and its canonical
// path, every byte outside the sets below percent-encoded (RFC 3986 section 2.1):
// - origin form ("/...", RFC 9112 section 3.2.1): the encoded canonical path;
// - absolute form (scheme ":" "/...", RFC 9112 section 3.2.2): the scheme, "://", the encoded
//   userinfo and "@" when the authority held one, the encoded host, then the encoded canonical
//   path;
// - scheme with an opaque part (scheme ":" text not beginning with "/"): the scheme, ":" and the
//   opaque part, which is the target itself with its scheme lower-cased;
// then, in every form, "?" and the raw query unchanged when the target held a "?".
//
// Every function appends to a caller-owned buffer and keeps its earlier content; a reused buffer
// allocates nothing in the steady state. No input may view into the buffer being appended to.
#pragma once

#include "http1/request.h"

#include <string>
#include <string_view>

namespace greeter::routing {

inline constexpr int kRedirectStatus = 301;
// Content-Type of the redirect, for GET and HEAD only.
inline constexpr std::string_view kRedirectContentType = "text/html; charset=utf-8";

// Appends U for request, whose canonical path is canonicalPath. Path bytes other than ASCII
// letters, digits and - . _ ~ $ & + , / : ; = @ are written as "%" and two upper-case hex digits.
// U holds no byte below 0x20 or 0x7F, but may hold bytes of 0x80 or more from the raw query or
// the opaque part.
void appendRedirectAddress(const http1::Request &request, std::string_view canonicalPath, std::string &out);

// Appends the Location value for address: the address with every byte of 0x80 or more written as
// "%" and two lower-case hex digits.
void appendRedirectLocation(std::string_view address, std::string &out);

// Appends the body of the redirect of a GET request: an anchor element whose href is address with
// & < > " ' escaped as "&amp;", "&lt;", "&gt;", "&#34;", "&#39;" (other bytes unchanged), whose
// text is "Moved Permanently", then "." and two LF. Its length is 35 plus the escaped address.
void appendRedirectBody(std::string_view address, std::string &out);

} // namespace greeter::routing
