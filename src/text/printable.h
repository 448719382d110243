// The printable set: the code points that the quoted form writes unchanged. It is U+0020 SPACE
// and every code point whose General_Category in Unicode 11.0.0 is a letter (L), mark (M),
// number (N), punctuation mark (P) or symbol (S). Controls, format characters, surrogates,
// private use, unassigned code points (those of later Unicode versions included) and every
// separator but U+0020 are not printable.
//
// Below U+0100 the set is exactly U+0020 to U+007E and U+00A1 to U+00FF without U+00AD.
#pragma once

namespace greeter::text {

// True when codePoint is in the printable set; false for any value above U+10FFFF.
// Constant time below U+0100, a binary search over a few hundred ranges above.
[[nodiscard]] bool isPrintable(char32_t codePoint);

} // namespace greeter::text
