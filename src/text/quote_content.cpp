#include "text/quote_content.h"

#include "text/html_reference.h"
#include "text/printable.h"
#include "text/utf8.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>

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

// Per byte value: true for a plain byte, one that is ASCII and that the table leaves alone.
using PlainTable = std::array<bool, 256>;

constexpr PlainTable makePlainTable(const AsciiTable &table) {
    PlainTable plain{};
    for (std::size_t byte = 0; byte < table.size(); ++byte)
        plain[byte] = table[byte].length == 0;
    return plain;
}

constexpr PlainTable kQuoteOnlyPlain = makePlainTable(kQuoteOnlyTable);
constexpr PlainTable kHtmlEscapeAndQuotePlain = makePlainTable(kHtmlEscapeAndQuoteTable);

// The bytes of v that are not plain, one bit each (bit k for byte k): controls, DEL, bytes from
// 80 on, and those with a written form.
template <QuoteMode mode> unsigned notPlainMask(__m128i v) {
    // As signed bytes, 80 to FF are negative: one compare finds them and the controls.
    __m128i flagged = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
    flagged = _mm_or_si128(flagged, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    flagged = _mm_or_si128(flagged, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    if constexpr (mode == QuoteMode::htmlEscapeAndQuote) {
        // & (26) or 1 is 27, the apostrophe; < (3C) or 2 is 3E, the greater-than sign.
        flagged = _mm_or_si128(flagged, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), _mm_set1_epi8('\'')));
        flagged = _mm_or_si128(flagged, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('>')));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(flagged));
}

template <QuoteMode mode> unsigned notPlainMask(const char *p) {
    return notPlainMask<mode>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// The index of the first byte at or after i that is not plain, or in.size(). Looks at a few
// bytes one by one first, since an escape is often followed by another unit to escape or by a
// short run, then tests 16 bytes at a time while 16 remain (the vector test marks exactly the
// bytes that the plain table does not hold), then goes on byte by byte.
template <QuoteMode mode> std::size_t skipPlain(std::string_view in, std::size_t i) {
    constexpr const PlainTable &plain = mode == QuoteMode::quoteOnly ? kQuoteOnlyPlain : kHtmlEscapeAndQuotePlain;
    constexpr std::size_t kScalarFirst = 8;
    for (const std::size_t stop = i + kScalarFirst; i < stop; ++i)
        if (i == in.size() || !plain[static_cast<unsigned char>(in[i])])
            return i;
    while (in.size() - i >= 16) {
        const unsigned mask = notPlainMask<mode>(in.data() + i);
        if (mask != 0)
            return i + static_cast<std::size_t>(std::countr_zero(mask));
        i += 16;
    }
    while (i < in.size() && plain[static_cast<unsigned char>(in[i])])
        ++i;
    return i;
}

// A text of at most 16 bytes, tested in one vector step: its first and last 8 (or 4) bytes, which
// overlap when it is shorter than 16 (or 8), are read straight into the two halves of a register.
template <QuoteMode mode> bool isPlainShortAs(std::string_view in) {
    const char *p = in.data();
    const std::size_t n = in.size();
    if (n >= 8) {
        std::uint64_t first, last;
        std::memcpy(&first, p, 8);
        std::memcpy(&last, p + n - 8, 8);
        const __m128i v = _mm_set_epi64x(static_cast<long long>(last), static_cast<long long>(first));
        return notPlainMask<mode>(v) == 0;
    }
    if (n >= 4) {
        std::uint32_t first, last;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        const __m128i v = _mm_set_epi32(0, static_cast<int>(last), 0, static_cast<int>(first));
        return (notPlainMask<mode>(v) & 0x0F0F) == 0;
    }
    constexpr const PlainTable &plain = mode == QuoteMode::quoteOnly ? kQuoteOnlyPlain : kHtmlEscapeAndQuotePlain;
    return std::all_of(p, p + n, [](char c) { return plain[static_cast<unsigned char>(c)]; });
}

// The escape of a unit from byte 80 on that is not copied: an ill-formed byte (\xNN), or a
// well-formed code point outside the printable set (\uNNNN or \UNNNNNNNN; never below U+0080,
// so never a control with a letter form).
void appendNonAsciiEscape(std::string &out, const Utf8Unit &unit) {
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
    out.append(escape, static_cast<std::size_t>(2 + digits));
}

// Bytes from 80 on that no well-formed UTF-8 sequence begins with: continuation bytes, C0, C1
// and F5 to FF.
constexpr bool isNeverLeadByte(unsigned char byte) {
    return byte >= 0x80 && (byte < 0xC2 || byte > 0xF4);
}

template <QuoteMode mode> void appendQuotedContentAs(std::string &out, std::string_view in) {
    // Bytes written unchanged accumulate in [runStart, i) and are appended in one piece.
    std::size_t runStart = 0;
    std::size_t i = 0;
    while ((i = skipPlain<mode>(in, i)) < in.size()) {
        const auto byte = static_cast<unsigned char>(in[i]);
        if (byte < 0x80) {
            const AsciiForm &form = asciiTable<mode>()[byte];
            out.append(in.data() + runStart, i - runStart);
            out.append(form.bytes, form.length);
            runStart = ++i;
            continue;
        }
        if (isNeverLeadByte(byte)) {
            // A run of bytes that cannot begin a UTF-8 sequence (each ill-formed on its own, as
            // in a binary path) is written \xNN by \xNN in one piece.
            std::size_t end = i + 1;
            while (end < in.size() && isNeverLeadByte(static_cast<unsigned char>(in[end])))
                ++end;
            out.append(in.data() + runStart, i - runStart);
            std::size_t at = out.size();
            out.resize(at + 4 * (end - i));
            for (char *w = out.data() + at; i < end; ++i, w += 4) {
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
        out.append(in.data() + runStart, i - runStart);
        appendNonAsciiEscape(out, unit);
        i += unit.length;
        runStart = i;
    }
    out.append(in.data() + runStart, in.size() - runStart);
}

} // namespace

bool isPlainShort(std::string_view in, QuoteMode mode) {
    switch (mode) {
    case QuoteMode::quoteOnly:
        return isPlainShortAs<QuoteMode::quoteOnly>(in);
    case QuoteMode::htmlEscapeAndQuote:
        return isPlainShortAs<QuoteMode::htmlEscapeAndQuote>(in);
    }
    return false;
}

void appendQuotedContent(std::string &out, std::string_view in, QuoteMode mode) {
    switch (mode) {
    case QuoteMode::quoteOnly:
        return appendQuotedContentAs<QuoteMode::quoteOnly>(out, in);
    case QuoteMode::htmlEscapeAndQuote:
        return appendQuotedContentAs<QuoteMode::htmlEscapeAndQuote>(out, in);
    }
}

} // namespace greeter::text::detail
