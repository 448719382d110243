// Content-Type sniffing of a reply body: the media type that the first bytes of the body suggest,
// for the Content-Type field (RFC 9110 section 8.3) of a reply whose handler set none.
//
// Only the first kSniffBytes bytes of the sample are examined. They are matched against an
// ordered table of signatures (HTML and XML openings, PDF, PostScript, byte-order marks, images,
// audio and video, fonts, archives, WebAssembly, plain text), after the rules of the WHATWG MIME
// Sniffing Standard; the first row that matches decides. Two rows matter for the greeting, which
// never holds a binary byte (see below):
//   - at least 36 bytes with "L" and "P" at offsets 34 and 35: "application/vnd.ms-fontobject";
//   - no byte of 0x00-0x08, 0x0B, 0x0E-0x1A, 0x1C-0x1F: "text/plain; charset=utf-8".
// An empty sample holds no binary byte and so is plain text. When no row matches the result is
// "application/octet-stream". The returned view refers to constant text and is valid forever.
#pragma once

#include <cstddef>
#include <string_view>

namespace greeter::http1 {

inline constexpr std::size_t kSniffBytes = 512;
// The length of the longest type that sniffContentType returns.
inline constexpr std::size_t kLongestSniffedType = 29;

// readable: the count of bytes from sample.data() on that may be read (at least sample.size()),
// so that a short sample is looked at in whole windows; what lies past the sample never counts.
[[nodiscard]] std::string_view sniffContentType(std::string_view sample, std::size_t readable);
[[nodiscard]] inline std::string_view sniffContentType(std::string_view sample) {
    return sniffContentType(sample, sample.size());
}

// Every row of the table tried in order, without the shortcut that sniffContentType takes for a
// sample whose first byte starts no signature: the same type for every sample (tests).
[[nodiscard]] std::string_view sniffContentTypeByTable(std::string_view sample);

} // namespace greeter::http1
