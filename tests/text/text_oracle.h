// Oracles for the text tests and the quoting fuzz target, written independently of src/text:
// a bit-level UTF-8 decoder and encoder, and the inverses of the quoting and HTML escape steps.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace greeter::text::oracle {

struct Decoded {
    char32_t codePoint = 0;
    std::size_t length = 0; // 0 when the bytes at the position are not one well-formed sequence
};

// Decodes by the bit layout: the count of leading one bits of the first byte gives the length,
// later bytes are 10xxxxxx, and the value must need that length, not be a surrogate and not
// exceed U+10FFFF.
inline Decoded decode(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char b0 = byte(0);
    if ((b0 & 0x80) == 0)
        return {b0, 1};
    std::size_t length = 0;
    while (length < 8 && (b0 & (0x80 >> length)) != 0)
        ++length;
    if (length < 2 || length > 4 || text.size() - pos < length)
        return {};
    char32_t value = b0 & ((1u << (7 - length)) - 1);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return {};
        value = (value << 6) | (byte(i) & 0x3F);
    }
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
        return {};
    return {value, length};
}

inline bool isWellFormedUtf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode(text, pos);
        if (d.length == 0)
            return false;
        pos += d.length;
    }
    return true;
}

// Appends the shortest UTF-8 form of a scalar value.
inline void encode(std::string &out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

inline std::string encode(char32_t cp) {
    std::string out;
    encode(out, cp);
    return out;
}

// Reads 'digits' lowercase hexadecimal digits at text[pos]; nullopt if they are not all there.
inline std::optional<char32_t> readHex(std::string_view text, std::size_t pos, std::size_t digits) {
    if (text.size() - pos < digits)
        return std::nullopt;
    char32_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const char c = text[pos + i];
        char32_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<char32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<char32_t>(c - 'a' + 10);
        else
            return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

// What an unquoted text tells about how it was written, for checks of the quoting rules.
struct UnquoteChecks {
    // Called with each code point that was written unchanged (the quoting rules say it must be
    // printable) and with each one written as \u or \U (it must not be).
    bool (*isPrintable)(char32_t) = nullptr;
};

// Reverses the quoting step: from a quoted form, delimiting double quotes included, back to the
// bytes it was made from. nullopt when the text breaks a rule of the quoted form: a missing
// delimiter, an unescaped double quote or control byte inside, an unknown or short escape,
// uppercase hex digits, a \x for a byte that has another form (an ASCII byte with a letter form or
// none, a byte from 80 on that begins a well-formed sequence), a \u or \U for a code point that
// has a shorter form or is printable, an unescaped non-printable code point.
inline std::optional<std::string> unquote(std::string_view quoted, UnquoteChecks checks) {
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
        return std::nullopt;
    const std::string_view body = quoted.substr(1, quoted.size() - 2);
    std::string out;
    std::vector<std::size_t> illFormedAt; // where a \x put a byte from 80 on into out
    for (std::size_t pos = 0; pos < body.size();) {
        const auto c = static_cast<unsigned char>(body[pos]);
        if (c == '"' || c < 0x20 || c == 0x7F)
            return std::nullopt;
        if (c != '\\') {
            const Decoded d = decode(body, pos);
            if (d.length == 0 || !checks.isPrintable(d.codePoint))
                return std::nullopt;
            out.append(body.substr(pos, d.length));
            pos += d.length;
            continue;
        }
        if (pos + 1 >= body.size())
            return std::nullopt;
        const char kind = body[pos + 1];
        pos += 2;
        switch (kind) {
        case '\\':
        case '"':
            out.push_back(kind);
            continue;
        case 'a':
            out.push_back('\a');
            continue;
        case 'b':
            out.push_back('\b');
            continue;
        case 'f':
            out.push_back('\f');
            continue;
        case 'n':
            out.push_back('\n');
            continue;
        case 'r':
            out.push_back('\r');
            continue;
        case 't':
            out.push_back('\t');
            continue;
        case 'v':
            out.push_back('\v');
            continue;
        case 'x': {
            const std::optional<char32_t> value = readHex(body, pos, 2);
            // Only controls without a letter form and bytes from 80 on take \x.
            if (!value || (*value >= 0x07 && *value <= 0x0D) || (*value >= 0x20 && *value < 0x80))
                return std::nullopt;
            if (*value >= 0x80)
                illFormedAt.push_back(out.size());
            out.push_back(static_cast<char>(*value));
            pos += 2;
            continue;
        }
        case 'u':
        case 'U': {
            const std::size_t digits = kind == 'u' ? 4 : 8;
            const std::optional<char32_t> value = readHex(body, pos, digits);
            if (!value || *value < 0x7F || (kind == 'u') != (*value < 0x10000) || *value > 0x10FFFF ||
                (*value >= 0xD800 && *value <= 0xDFFF) || checks.isPrintable(*value))
                return std::nullopt;
            encode(out, *value);
            pos += digits;
            continue;
        }
        default:
            return std::nullopt;
        }
    }
    for (const std::size_t at : illFormedAt)
        if (decode(out, at).length != 0)
            return std::nullopt;
    return out;
}

// Reverses the HTML escape step: nullopt when a byte of the table stands unescaped or an "&"
// begins no known reference.
inline std::optional<std::string> htmlUnescape(std::string_view text) {
    constexpr std::pair<std::string_view, char> kReferences[] = {
        {"&amp;", '&'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}};
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const char c = text[pos];
        if (c == '\'' || c == '<' || c == '>' || c == '"')
            return std::nullopt;
        if (c != '&') {
            out.push_back(c);
            ++pos;
            continue;
        }
        bool known = false;
        for (const auto &[reference, byte] : kReferences) {
            if (text.substr(pos, reference.size()) == reference) {
                out.push_back(byte);
                pos += reference.size();
                known = true;
                break;
            }
        }
        if (!known)
            return std::nullopt;
    }
    return out;
}

} // namespace greeter::text::oracle
