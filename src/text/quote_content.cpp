#include "text/quote_content.h"

#include "text/byte_scan.h"
#include "text/html_reference.h"
#include "text/printable.h"
#include "text/utf8.h"

#include <array>
#include <cstddef>

namespace greeter::text::detail {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

struct AsciiForm {
    char bytes[6];        // the written form, length bytes of it
    unsigned char length; // 0 when the byte stands for itself
};

using AsciiTable = std::array<AsciiForm, 128>;

constexpr AsciiForm asciiForm(std::string_view text) {
    AsciiForm form{};
    for (std::size_t i = 0; i < text.size(); ++i)
        form.bytes[i] = text[i];
    form.length = static_cast<unsigned char>(text.size());
    return form;
}

// The written form of each ASCII byte. Built at compile time: no static constructor.
constexpr AsciiTable makeAsciiTable(QuoteMode mode) {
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
    switch (mode) {
    case QuoteMode::quoteOnly:
        table['"'] = asciiForm("\\\"");
        break;
    case QuoteMode::htmlEscapeAndQuote:
        // The references are printable ASCII, so the quoting step writes them unchanged.
        for (const char byte : kHtmlEscapedBytes)
            table[static_cast<unsigned char>(byte)] = asciiForm(htmlReference(byte));
        break;
    }
    return table;
}

constexpr AsciiTable kQuoteOnlyTable = makeAsciiTable(QuoteMode::quoteOnly);
constexpr AsciiTable kHtmlEscapeAndQuoteTable = makeAsciiTable(QuoteMode::htmlEscapeAndQuote);

template <QuoteMode mode> constexpr const AsciiTable &asciiTable() {
    return mode == QuoteMode::quoteOnly ? kQuoteOnlyTable : kHtmlEscapeAndQuoteTable;
}

// The lanes of v whose byte is not plain, that is not ASCII or has a written form in the table:
// controls, DEL, bytes from 80 on, the backslash and the double quote (and under
// htmlEscapeAndQuote the five bytes it escapes).
template <QuoteMode mode> [[gnu::always_inline]] inline unsigned notPlainMarks(scan::Bytes v) {
    using namespace scan;
    // As signed bytes, 80 to FF are negative: one compare finds them and the controls.
    Bytes flagged = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), equalTo(v, 0x7F));
    flagged = _mm_or_si128(flagged, _mm_or_si128(equalTo(v, '"'), equalTo(v, '\\')));
    if constexpr (mode == QuoteMode::htmlEscapeAndQuote) {
        // & (26) or 1 is 27, the apostrophe; < (3C) or 2 is 3E, the greater-than sign.
        flagged = _mm_or_si128(flagged, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), _mm_set1_epi8('\'')));
        flagged = _mm_or_si128(flagged, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('>')));
    }
    return bitsOf(flagged);
}

// The index of the first byte at or after i that is not plain, or in.size().
template <QuoteMode mode> std::size_t skipPlain(std::string_view in, std::size_t i) {
    return scan::findFirst(in.data(), i, in.size(), [](scan::Bytes v) { return notPlainMarks<mode>(v); });
}

// The escape of a unit from byte 80 on that is not copied: an ill-formed byte (\xNN), or a
// well-formed code point outside the printable set (\uNNNN or \UNNNNNNNN; never below U+0080,
// so never a control with a letter form).
void appendNonAsciiEscape(ByteBuffer &out, const Utf8Unit &unit) {
    char escape[10] = {'\\'};
    int digits = 8;
    if (!unit.wellFormed) {
        escape[1] = 'x';
        digits = 2;
    } else if (unit.codePoint < 0x10000) {
        escape[1] = 'u';
        digits = 4;
    } else {
        escape[1] = 'U';
    }
    for (int k = 0; k < digits; ++k)
        escape[2 + k] = kHexDigits[(unit.codePoint >> (4 * (digits - 1 - k))) & 15];
    out.append({escape, static_cast<std::size_t>(2 + digits)});
}

// Bytes from 80 on that no well-formed UTF-8 sequence begins with: continuation bytes, C0, C1
// and F5 to FF.
constexpr bool isNeverLeadByte(unsigned char byte) {
    return byte >= 0x80 && (byte < 0xC2 || byte > 0xF4);
}

template <QuoteMode mode> void appendQuotedContentAs(ByteBuffer &out, std::string_view in) {
    // Bytes written unchanged accumulate in [runStart, i) and are appended in one piece.
    std::size_t runStart = 0;
    std::size_t i = 0;
    while ((i = skipPlain<mode>(in, i)) < in.size()) {
        const auto byte = static_cast<unsigned char>(in[i]);
        if (byte < 0x80) {
            const AsciiForm &form = asciiTable<mode>()[byte];
            out.append({in.data() + runStart, i - runStart});
            out.append({form.bytes, form.length});
            runStart = ++i;
            continue;
        }
        if (isNeverLeadByte(byte)) {
            // A run of bytes that cannot begin a UTF-8 sequence (each ill-formed on its own, as
            // in a binary path) is written \xNN by \xNN in one piece.
            std::size_t end = i + 1;
            while (end < in.size() && isNeverLeadByte(static_cast<unsigned char>(in[end])))
                ++end;
            out.append({in.data() + runStart, i - runStart});
            char *w = out.room(4 * (end - i));
            out.commit(4 * (end - i));
            for (; i < end; ++i, w += 4) {
                const auto b = static_cast<unsigned char>(in[i]);
                w[0] = '\\';
                w[1] = 'x';
                w[2] = kHexDigits[b >> 4];
                w[3] = kHexDigits[b & 15];
            }
            runStart = i;
            continue;
        }
        const Utf8Unit unit = decodeUtf8(in, i);
        if (unit.wellFormed && isPrintable(unit.codePoint)) {
            i += unit.length;
            continue;
        }
        out.append({in.data() + runStart, i - runStart});
        appendNonAsciiEscape(out, unit);
        i += unit.length;
        runStart = i;
    }
    out.append({in.data() + runStart, in.size() - runStart});
}

} // namespace

template <QuoteMode mode> void appendQuotedContent(ByteBuffer &out, std::string_view in) {
    appendQuotedContentAs<mode>(out, in);
}

template void appendQuotedContent<QuoteMode::quoteOnly>(ByteBuffer &out, std::string_view in);
template void appendQuotedContent<QuoteMode::htmlEscapeAndQuote>(ByteBuffer &out, std::string_view in);

} // namespace greeter::text::detail
