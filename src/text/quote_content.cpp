#include "text/quote_content.h"

#include "text/printable.h"
#include "text/utf8.h"

namespace greeter::text::detail {

namespace {

// Appends 'digits' lowercase hexadecimal digits of value, leading zeros included.
void appendHex(std::string &out, char32_t value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out.push_back(kHexDigits[(value >> shift) & 15]);
}

// The escape of a unit from byte 80 on that is not copied: an ill-formed byte, or a well-formed
// code point outside the printable set (never below U+0080, so never a control of the table).
void appendNonAsciiEscape(std::string &out, const Utf8Unit &unit) {
    if (!unit.wellFormed) {
        out.append("\\x");
        appendHex(out, unit.codePoint, 2);
    } else if (unit.codePoint < 0x10000) {
        out.append("\\u");
        appendHex(out, unit.codePoint, 4);
    } else {
        out.append("\\U");
        appendHex(out, unit.codePoint, 8);
    }
}

} // namespace

void appendQuotedContent(std::string &out, std::string_view in, const AsciiTable &table) {
    // Bytes that are written unchanged accumulate in [runStart, i) and are appended in one piece.
    std::size_t runStart = 0;
    std::size_t i = 0;
    while (i < in.size()) {
        const auto byte = static_cast<unsigned char>(in[i]);
        if (byte < 0x80) {
            const AsciiForm &form = table[byte];
            if (form.length == 0) {
                ++i;
                continue;
            }
            out.append(in.data() + runStart, i - runStart);
            out.append(form.bytes, form.length);
            runStart = ++i;
            continue;
        }
        const Utf8Unit unit = decodeUtf8(in, i);
        if (unit.wellFormed && isPrintable(unit.codePoint)) {
            i += unit.length;
            continue;
        }
        out.append(in.data() + runStart, i - runStart);
        appendNonAsciiEscape(out, unit);
        i += unit.length;
        runStart = i;
    }
    out.append(in.data() + runStart, i - runStart);
}

} // namespace greeter::text::detail
