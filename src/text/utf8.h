// Decoding of one UTF-8 sequence, by the Unicode Standard's table of well-formed byte sequences:
// shortest form only, no surrogates (U+D800 to U+DFFF), nothing above U+10FFFF.
//
//   first byte        length  second byte  third and fourth byte
//   00 to 7F          1       -            -
//   C2 to DF          2       80 to BF     -
//   E0                3       A0 to BF     80 to BF
//   E1 to EC, EE, EF  3       80 to BF     80 to BF
//   ED                3       80 to 9F     80 to BF
//   F0                4       90 to BF     80 to BF, 80 to BF
//   F1 to F3          4       80 to BF     80 to BF, 80 to BF
//   F4                4       80 to 8F     80 to BF, 80 to BF
//
// Everything else (a first byte 80 to C1 or F5 to FF, a later byte out of its range, a sequence
// cut short by the end of the text) is ill-formed, and then only the first byte is consumed.
#pragma once

#include <cstddef>
#include <string_view>

namespace greeter::text {

struct Utf8Unit {
    char32_t codePoint; // the decoded value; for an ill-formed unit, the value of its one byte
    std::size_t length; // bytes consumed: 1 to 4 when well-formed, 1 when ill-formed
    bool wellFormed;
};

// Decodes the sequence that starts at text[pos]. Precondition: pos < text.size(). Reads no byte
// at or after text.size().
[[nodiscard]] Utf8Unit decodeUtf8(std::string_view text, std::size_t pos);

} // namespace greeter::text
