#include "text/quote_content.h"

#include "text/byte_scan.h"
#include "text/html_reference.h"
#include "text/printable.h"
#include "text/utf8.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

namespace greeter::text::detail {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

struct AsciiForm {
    char bytes[7];        // the written form, length bytes of it
    unsigned char length; // 0 when the byte stands for itself
};
static_assert(sizeof(AsciiForm) == 8, "a form is copied as one word");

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

// The lanes of v whose byte is plain: ASCII without a written form in the table, so not a
// control, DEL, a byte from 80 on, the backslash or the double quote (nor under htmlEscapeAndQuote
// one of the five bytes it escapes).
template <QuoteMode mode> [[gnu::always_inline]] inline unsigned plainLanes(scan::Bytes v) {
    using namespace scan;
    // Plus one, as signed bytes, the bytes 20 to 7E become 21 to 7F, the only ones above 20:
    // controls become 01 to 20, DEL and 80 to FF become 80 to 00. So one compare finds the ASCII
    // bytes that may be plain.
    const Bytes moved = _mm_add_epi8(v, _mm_set1_epi8(1));
    const Bytes printable = _mm_cmpgt_epi8(moved, _mm_set1_epi8(0x20));
    Bytes escaped = _mm_or_si128(equalTo(v, '"'), equalTo(v, '\\'));
    if constexpr (mode == QuoteMode::htmlEscapeAndQuote) {
        // & (26) or 1 is 27, the apostrophe; < (3C) or 2 is 3E, the greater-than sign.
        escaped = _mm_or_si128(escaped, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), _mm_set1_epi8('\'')));
        escaped = _mm_or_si128(escaped, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('>')));
    }
    return bitsOf(_mm_andnot_si128(escaped, printable));
}

// Room kept beyond what the rest of the text takes as it is: a window's sixteen bytes are stored
// whole even where fewer of them are kept, and the form of one unit (at most ten bytes, for
// \UNNNNNNNN; an ASCII byte's is stored as a word of eight) may be longer than the unit.
constexpr std::size_t kStepRoom = 32;

// Writes into the room of a ByteBuffer through a cursor, and checks for room once per unit
// instead of once per piece; what it wrote is committed when it is done.
class Cursor {
public:
    // At place, in out's room.
    Cursor(ByteBuffer &out, char *place) : at(place), out_(out), limit_(out.data() + out.capacity()) {}

    // Makes room for n bytes at the cursor.
    void ensure(std::size_t n) {
        if (room() < n) {
            commit();
            take(n);
        }
    }
    void commit() { out_.commitTo(at); }
    // Bytes of room at the cursor.
    std::size_t room() const { return static_cast<std::size_t>(limit_ - at); }

    char *at;

private:
    void take(std::size_t n) {
        at = out_.room(n);
        limit_ = out_.data() + out_.capacity();
    }

    ByteBuffer &out_;
    const char *limit_;
};

// The escape of a unit from byte 80 on that is not copied: an ill-formed byte (\xNN), or a
// well-formed code point outside the printable set (\uNNNN or \UNNNNNNNN; never below U+0080,
// so never a control with a letter form). Writes at most ten bytes at w; returns their end.
char *writeNonAsciiEscape(char *w, const Utf8Unit &unit) {
    int digits = 8;
    w[0] = '\\';
    if (!unit.wellFormed) {
        w[1] = 'x';
        digits = 2;
    } else if (unit.codePoint < 0x10000) {
        w[1] = 'u';
        digits = 4;
    } else {
        w[1] = 'U';
    }
    for (int k = 0; k < digits; ++k)
        w[2 + k] = kHexDigits[(unit.codePoint >> (4 * (digits - 1 - k))) & 15];
    return w + 2 + digits;
}

// Bytes from 80 on that no well-formed UTF-8 sequence begins with: continuation bytes, C0, C1
// and F5 to FF.
constexpr bool isNeverLeadByte(unsigned char byte) {
    return byte >= 0x80 && (byte < 0xC2 || byte > 0xF4);
}

// Writes the unit at in[i], whose first byte is not plain, at the cursor (room for kStepRoom
// bytes made); returns the index after it.
template <QuoteMode mode> std::size_t writeUnit(Cursor &cursor, std::string_view in, std::size_t i) {
    const auto byte = static_cast<unsigned char>(in[i]);
    if (byte < 0x80) {
        const AsciiForm &form = asciiTable<mode>()[byte];
        std::memcpy(cursor.at, &form, sizeof form);
        cursor.at += form.length;
        return i + 1;
    }
    if (isNeverLeadByte(byte)) {
        // A run of bytes that cannot begin a UTF-8 sequence (each ill-formed on its own, as in a
        // binary path) is written \xNN by \xNN, with room made for all of it at once.
        std::size_t end = i + 1;
        while (end < in.size() && isNeverLeadByte(static_cast<unsigned char>(in[end])))
            ++end;
        cursor.ensure(4 * (end - i) + kStepRoom);
        char *w = cursor.at;
        for (; i < end; ++i, w += 4) {
            const auto b = static_cast<unsigned char>(in[i]);
            w[0] = '\\';
            w[1] = 'x';
            w[2] = kHexDigits[b >> 4];
            w[3] = kHexDigits[b & 15];
        }
        cursor.at = w;
        return end;
    }
    const Utf8Unit unit = decodeUtf8(in, i);
    if (unit.wellFormed && isPrintable(unit.codePoint)) {
        // Its bytes may reach past the window that was written at the cursor: copied here.
        for (std::size_t k = 0; k < unit.length; ++k)
            cursor.at[k] = in[i + k];
        cursor.at += unit.length;
    } else {
        cursor.at = writeNonAsciiEscape(cursor.at, unit);
    }
    return i + unit.length;
}

// The plain bytes of the last window, the fewer than sixteen from `from` to end, as copyPlain.
template <QuoteMode mode>
[[gnu::always_inline]] inline const char *copyPlainTail(const char *from, const char *const end, char *&to) {
    const auto left = static_cast<unsigned>(end - from);
    const scan::Bytes v = scan::loadShort(from, left);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), v);
    // The lanes from `left` on hold zeros, which are not plain: the first lane that is not plain
    // is at `left` at the latest, and there when all the bytes are plain.
    const auto plain = static_cast<std::size_t>(std::countr_one(plainLanes<mode>(v)));
    to += plain;
    return from + plain;
}

// Copies the plain bytes from `from` on to `to` and returns where the first byte that is not
// plain stands (end when there is none), with `to` advanced past the copy. Each window of sixteen
// bytes (near the end the rest, zeros after it) is stored at `to` as it is, and `to` then moves on
// by its plain bytes, so what follows them is written over later. The room at `to` must hold the
// bytes up to end and kStepRoom besides. A text shorter than a window is looked at first.
template <QuoteMode mode>
[[gnu::always_inline]] inline const char *copyPlain(const char *from, const char *const end, char *&to) {
    if (end - from < 16)
        return copyPlainTail<mode>(from, end, to);
    do {
        const scan::Bytes v = scan::load16(from);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to), v);
        if (const unsigned lanes = plainLanes<mode>(v); lanes != 0xffffu) {
            const auto plain = static_cast<std::size_t>(std::countr_one(lanes));
            to += plain;
            return from + plain;
        }
        from += 16;
        to += 16;
    } while (end - from >= 16);
    return copyPlainTail<mode>(from, end, to);
}

// The rest of the quoted content from the unit at from, whose first byte is not plain, written at
// `at` in out's room, and the closing double quote: each unit in turn, then the plain run after it.
template <QuoteMode mode>
[[gnu::noinline]] void appendUnitsFrom(ByteBuffer &out, char *at, std::string_view in, const char *from) {
    const char *const begin = in.data();
    const char *const end = begin + in.size();
    Cursor cursor(out, at);
    do {
        from = begin + writeUnit<mode>(cursor, in, static_cast<std::size_t>(from - begin));
        // Room for the rest as it is and a step besides, so that the plain run needs no check.
        cursor.ensure(static_cast<std::size_t>(end - from) + kStepRoom);
        from = copyPlain<mode>(from, end, cursor.at);
    } while (from != end);
    *cursor.at++ = '"';
    cursor.commit();
}

// Makes the room that appendQuoted found missing, then appends.
template <QuoteMode mode>
[[gnu::noinline]] void appendQuotedAfterGrowing(ByteBuffer &out, Opening opening, std::string_view in,
                                                std::size_t room) {
    out.reserveMore(room);
    appendQuoted<mode>(out, opening, in);
}

} // namespace

// The opening, the plain run at the start of in, its other units if any, and the closing double
// quote. Room for the opening, all of in as it is and kStepRoom besides is made first, so a text
// with nothing to escape is copied as it is scanned. Whatever more there is to do (make that room,
// write units) goes on in a tail call, so that a text with nothing to escape, in a buffer with
// room, goes through a function that calls nothing and saves no registers.
template <QuoteMode mode> void appendQuoted(ByteBuffer &out, Opening opening, std::string_view in) {
    const std::size_t room = sizeof opening.bytes + in.size() + kStepRoom;
    // What room() checks, so that the room() below has nothing left to check or call.
    if (!out.hasRoom(room))
        return appendQuotedAfterGrowing<mode>(out, opening, in, room);
    char *at = out.room(room);
    std::memcpy(at, opening.bytes, sizeof opening.bytes);
    at += opening.size;
    const char *const end = in.data() + in.size();
    if (const char *const from = copyPlain<mode>(in.data(), end, at); from != end)
        return appendUnitsFrom<mode>(out, at, in, from);
    *at++ = '"';
    out.commitTo(at);
}

template void appendQuoted<QuoteMode::quoteOnly>(ByteBuffer &out, Opening opening, std::string_view in);
template void appendQuoted<QuoteMode::htmlEscapeAndQuote>(ByteBuffer &out, Opening opening, std::string_view in);

} // namespace greeter::text::detail
