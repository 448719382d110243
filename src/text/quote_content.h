// Internal to src/text: the loop shared by the quoted form and the greeting. Not for other folders.
//
// An ASCII byte is written by a 128-entry table, so that one loop serves both the plain quoting
// step and the quoting step fused with the HTML escape (whose five replacements are printable
// ASCII and so pass the quoting step unchanged). Bytes from 80 on are decoded as UTF-8: a
// printable code point is copied, any other one becomes \uXXXX or \UXXXXXXXX, and an ill-formed
// byte becomes \xNN.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace greeter::text::detail {

struct AsciiForm {
    char bytes[6];        // the written form, length bytes of it
    unsigned char length; // 0 when the byte stands for itself
};

using AsciiTable = std::array<AsciiForm, 128>;

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr AsciiForm asciiForm(std::string_view text) {
    AsciiForm form{};
    for (std::size_t i = 0; i < text.size(); ++i)
        form.bytes[i] = text[i];
    form.length = static_cast<unsigned char>(text.size());
    return form;
}

// The written form of each ASCII byte; with htmlEscape, the byte is HTML-escaped first.
constexpr AsciiTable makeAsciiTable(bool htmlEscape) {
    AsciiTable table{};
    for (unsigned byte = 0; byte < 0x20; ++byte) {
        const char hex[] = {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 15]};
        table[byte] = asciiForm(std::string_view(hex, sizeof(hex)));
    }
    table['\a'] = asciiForm("\\a");
    table['\b'] = asciiForm("\\b");
    table['\f'] = asciiForm("\\f");
    table['\n'] = asciiForm("\\n");
    table['\r'] = asciiForm("\\r");
    table['\t'] = asciiForm("\\t");
    table['\v'] = asciiForm("\\v");
    table[0x7F] = asciiForm("\\u007f");
    table['\\'] = asciiForm("\\\\");
    if (htmlEscape) {
        table['&'] = asciiForm("&amp;");
        table['\''] = asciiForm("&#39;");
        table['<'] = asciiForm("&lt;");
        table['>'] = asciiForm("&gt;");
        table['"'] = asciiForm("&#34;");
    } else {
        table['"'] = asciiForm("\\\"");
    }
    return table;
}

inline constexpr AsciiTable kQuoteTable = makeAsciiTable(false);
inline constexpr AsciiTable kEscapeAndQuoteTable = makeAsciiTable(true);

// Appends the content of the quoted form of in, without the delimiting double quotes, with its
// ASCII bytes written by table. in must not view out.
void appendQuotedContent(std::string &out, std::string_view in, const AsciiTable &table);

} // namespace greeter::text::detail
