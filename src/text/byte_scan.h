// Byte scans sixteen bytes at a time: the one home of the vector code that the request parser,
// the target parser, the canonical-path check, the quoting and the sniffing share (SSE2, which
// every x86-64 processor has).
//
// A scan looks at the bytes [from, to) of data, where all of data[0, to) is readable, and never
// reads a byte outside data[0, to): that is the one precondition, checked here. (A caller that
// knows more bytes readable, data[0, readable), says so, and the scan may read those as well.) It
// takes a test of sixteen bytes in a register (Bytes) that returns one bit for each byte it marks
// (bit k for the byte in lane k): a lambda, or another function object, so that it is inlined
// into the scan. Windows of sixteen bytes cover the range in order; the last one, when fewer than
// sixteen bytes are left, is the sixteen bytes from there on where they are readable, else the
// sixteen bytes before `to` (lanes of bytes seen before are left out), and a text of fewer than
// sixteen bytes, nothing readable beyond it, is one window of its own, zeros after it
// (loadShort). So each byte is tested by the same test, wherever it stands.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>

namespace greeter::text::scan {

using Bytes = __m128i;

// The sixteen bytes at p, all readable.
inline Bytes load16(const char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// The n bytes at p (n < 16) in the first n lanes, 0 in the others; reads nothing past p + n. Two
// loads of 8 (or 4) bytes from the start and the end, which overlap, the second shifted so that
// each byte lands in the lane of its offset.
[[gnu::always_inline]] inline Bytes loadShort(const char *p, std::size_t n) {
    assert(n < 16 && "a short text is shorter than a window");
    std::uint64_t low = 0, high = 0;
    if (n >= 8) {
        std::memcpy(&low, p, 8);
        if (n > 8) {
            std::memcpy(&high, p + n - 8, 8);
            high >>= 8 * (16 - n); // the bytes at offsets n - 8 to 7 are in low already
        }
    } else if (n >= 4) {
        std::uint32_t first, last;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        low = first | static_cast<std::uint64_t>(last) << 8 * (n - 4); // the overlap holds the same bytes
    } else {
        for (std::size_t i = 0; i < n; ++i)
            low |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << 8 * i;
    }
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// One bit for each lane whose byte is 0xFF in flags (the result of the comparisons below).
inline unsigned bitsOf(Bytes flags) {
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(flags));
    if (bits > 0xffffu)
        __builtin_unreachable(); // one bit per lane: so a mask of all sixteen costs nothing
    return bits;
}

// The lanes of v that hold c.
inline Bytes equalTo(Bytes v, char c) {
    return _mm_cmpeq_epi8(v, _mm_set1_epi8(c));
}

// The lanes of v whose byte, unsigned, is below bound (1 to 255).
inline Bytes below(Bytes v, unsigned char bound) {
    return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(static_cast<char>(bound - 1))), v);
}

// The lanes of v whose byte, unsigned, is from low to high (high - low below 128): adding 0x80 -
// low moves that range to the lowest signed bytes.
inline Bytes within(Bytes v, unsigned char low, unsigned char high) {
    const __m128i moved = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - low)));
    return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(high - low + 1 - 0x80)));
}

// Calls look(at, v, fresh) for each window of data[from, to) in order until it returns true; v
// holds the bytes data[at, at + 16) (for a text of fewer than sixteen bytes, at is 0 and the lanes
// from `to` on hold 0), and fresh has a bit for each lane whose byte lies in [from, to) and was in
// no earlier window. Returns whether look returned true.
//
// With readable (at least to), all of data[0, readable) may be read: the last window, when fewer
// than sixteen bytes are left, is then the sixteen bytes from there on wherever they are
// readable, so that a short range within a longer text is one plain load. The lanes from `to` on
// are never fresh.
template <typename Look>
[[gnu::always_inline]] inline bool forEachWindow(const char *data, std::size_t from, std::size_t to,
                                                 std::size_t readable, Look look) {
    assert(from <= to && to <= readable && "a range ends after it starts, within the readable bytes");
    std::size_t at = from;
    for (; to - at >= 16; at += 16)
        if (look(at, load16(data + at), 0xffffu))
            return true;
    if (at == to)
        return false;
    if (readable - at >= 16)
        return look(at, load16(data + at), (1u << (to - at)) - 1);
    if (to < 16) { // loadShort reads nothing past to
        const unsigned lanes = (1u << to) - 1;
        return look(std::size_t{0}, loadShort(data, to), lanes & ~((1u << at) - 1));
    }
    const std::size_t last = to - 16;
    return look(last, load16(data + last), (0xffffu << (at - last)) & 0xffffu);
}
template <typename Look>
[[gnu::always_inline]] inline bool forEachWindow(const char *data, std::size_t from, std::size_t to, Look look) {
    return forEachWindow(data, from, to, to, look);
}

// The index of the first byte of data[from, to) that marks marks (a function of Bytes that
// returns a bit for each marked lane), or to; readable as for forEachWindow.
template <typename Marks>
[[gnu::always_inline]] inline std::size_t findFirst(const char *data, std::size_t from, std::size_t to,
                                                    std::size_t readable, Marks marks) {
    std::size_t found = to;
    forEachWindow(data, from, to, readable, [&found, &marks](std::size_t at, Bytes v, unsigned fresh) {
        const unsigned hits = marks(v) & fresh;
        if (hits == 0)
            return false;
        found = at + static_cast<std::size_t>(std::countr_zero(hits));
        return true;
    });
    return found;
}
template <typename Marks>
[[gnu::always_inline]] inline std::size_t findFirst(const char *data, std::size_t from, std::size_t to, Marks marks) {
    return findFirst(data, from, to, to, marks);
}

} // namespace greeter::text::scan
