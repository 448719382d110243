// Byte classes of HTTP/1.x intake, as constexpr tables indexed by byte value, and the few helpers
// built on them that every parser of this folder shares: the trim, the control-byte scan, the
// token test, the case-insensitive comparison and the control-byte test of sixteen bytes.
//
// Each predicate answers for one byte; none of them depends on locale. Bytes of 0x80 or more
// belong only to the sets that say so (authority host characters). The helpers only read their
// arguments; a view they return points into the one they were given.
#pragma once

#include "text/byte_scan.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace greeter::http1 {

namespace chars_detail {

using ByteTable = std::array<bool, 256>;

constexpr ByteTable makeTable(std::string_view marks, bool alnum, bool high) {
    ByteTable t{};
    for (int c = 0; c < 256; ++c) {
        const bool isAlnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        t[c] = (alnum && isAlnum) || (high && c >= 0x80);
    }
    for (char m : marks)
        t[static_cast<unsigned char>(m)] = true;
    return t;
}

// Field names and methods: tchar (RFC 9110 5.6.2).
inline constexpr ByteTable kToken = makeTable("!#$%&'*+-.^_`|~", true, false);
// Bytes allowed in a Host field value (81 byte values): those of uri-host and port (RFC 9110 7.2,
// RFC 3986 3.2.2 and 3.2.3), "%" of a percent-escape included.
inline constexpr ByteTable kHostField = makeTable("!$%&'()*+,-.:;=[]_~", true, false);
// Unescaped bytes allowed in the host of a target's authority.
inline constexpr ByteTable kAuthorityHost = makeTable("-._~!$&'()*+,;=:<>[]\"", true, true);
// Bytes allowed in the userinfo of a target's authority (before decoding): those of RFC 3986
// 3.2.1, and the "@" that may stand before the last one.
inline constexpr ByteTable kUserinfo = makeTable("-._~!$&'()*+,;=:%@", true, false);

} // namespace chars_detail

constexpr bool isTokenChar(char c) {
    return chars_detail::kToken[static_cast<unsigned char>(c)];
}
constexpr bool isHostFieldChar(char c) {
    return chars_detail::kHostField[static_cast<unsigned char>(c)];
}
constexpr bool isAuthorityHostChar(char c) {
    return chars_detail::kAuthorityHost[static_cast<unsigned char>(c)];
}
constexpr bool isUserinfoChar(char c) {
    return chars_detail::kUserinfo[static_cast<unsigned char>(c)];
}

// Space or horizontal tab, OWS (RFC 9110 5.6.3): what trims field lines and values and begins a
// continuation line.
constexpr bool isSpaceOrTab(char c) {
    // One comparison tells the usual byte, any above the space, from both.
    const auto b = static_cast<unsigned char>(c);
    return b <= ' ' && ((std::uint64_t{1} << ' ' | std::uint64_t{1} << '\t') >> b & 1) != 0;
}

// ASCII white space (space, tab, LF, VT, FF, CR): what trims list elements and Content-Length.
constexpr bool isWhiteSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A control byte: 0x00 to 0x1F, and 0x7F (CTL, RFC 5234 B.1).
constexpr bool isControl(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
}

// A byte that may not stand in a field value: a control byte other than the tab (RFC 9110 5.5).
constexpr bool isForbiddenInValue(char c) {
    return isControl(c) && c != '\t';
}

// One or more token characters (RFC 9110 5.6.2): a method, a field name.
constexpr bool isToken(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (!isTokenChar(c))
            return false;
    return true;
}

// s without the bytes of a class at its start, or at both ends:
// trimStart<isSpaceOrTab>(" \ta b\t") is "a b\t", trim<isSpaceOrTab>(" \ta b\t") is "a b".
template <bool (*inClass)(char)> constexpr std::string_view trimStart(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size() && inClass(s[begin]))
        ++begin;
    return {s.data() + begin, s.size() - begin};
}
template <bool (*inClass)(char)> constexpr std::string_view trim(std::string_view s) {
    s = trimStart<inClass>(s);
    std::size_t end = s.size();
    while (end > 0 && inClass(s[end - 1]))
        --end;
    return {s.data(), end};
}

// The lanes of v that hold a control byte (isControl).
inline constexpr auto controlMarks = [](text::scan::Bytes v) {
    return text::scan::bitsOf(_mm_or_si128(text::scan::below(v, 0x20), text::scan::equalTo(v, '\x7f')));
};

// The index of the first control byte (isControl) of bytes at or after from, or npos.
inline std::size_t findControl(std::string_view bytes, std::size_t from = 0) {
    const std::size_t end = bytes.size();
    const std::size_t at = text::scan::findFirst(bytes.data(), std::min(from, end), end, controlMarks);
    return at == end ? std::string_view::npos : at;
}

namespace chars_detail {

constexpr std::array<signed char, 256> kHexValue = [] {
    std::array<signed char, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = static_cast<signed char>(c >= '0' && c <= '9'   ? c - '0'
                                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                               : -1);
    return t;
}();

} // namespace chars_detail

// 0 to 15 for a hexadecimal digit of either case, -1 otherwise.
constexpr int hexDigitValue(char c) {
    return chars_detail::kHexValue[static_cast<unsigned char>(c)];
}

constexpr char toLowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
constexpr char toUpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

// ASCII case-insensitive equality. Two bytes that differ are the same letter in its two cases
// exactly when they differ in the case bit (0x20) alone and one of them, with that bit set, is a
// lower-case letter.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i])
            continue;
        const char lower = static_cast<char>(a[i] | 0x20);
        if ((a[i] ^ b[i]) != 0x20 || lower < 'a' || lower > 'z')
            return false;
    }
    return true;
}

// Bytes that the canonical-path redirect writes into its new address as they are; every other
// byte is percent-encoded (RFC 3986 section 2.1). The host takes the authority host characters
// below 0x80 (isAuthorityHostChar).
namespace chars_detail {

// Path bytes: "?" is not among them, so an encoded path never starts a query.
inline constexpr ByteTable kRedirectPath = makeTable("-._~$&+,/:;=@", true, false);
// User name and password bytes: ":" and "@" are not among them, so neither can be mistaken for
// the separators around them.
inline constexpr ByteTable kRedirectUserinfo = makeTable("-._~$&+,;=", true, false);

} // namespace chars_detail

constexpr bool isRedirectPathChar(char c) {
    return chars_detail::kRedirectPath[static_cast<unsigned char>(c)];
}
constexpr bool isRedirectUserinfoChar(char c) {
    return chars_detail::kRedirectUserinfo[static_cast<unsigned char>(c)];
}

} // namespace greeter::http1
