// A second reading of the chunked coding (RFC 9112 section 7.1), for the chunked fuzz target to
// hold the decoder against: a backtracking recursive-descent matcher over the whole input, one
// function per grammar rule, with its own byte classes. It shares nothing with the decoder but
// the two bounds, and never sees the input in pieces.
//
//   chunked-body    = *chunk last-chunk trailer-section CRLF
//   chunk           = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
//   last-chunk      = 1*"0" [ chunk-ext ] CRLF
//   chunk-ext       = *( BWS ";" BWS token [ BWS "=" BWS ( token / quoted-string ) ] )
//   quoted-string   = DQUOTE *( qdtext / "\" ( HTAB / SP / VCHAR / obs-text ) ) DQUOTE
//   trailer-section = *( token ":" *( HTAB / SP / VCHAR / obs-text ) CRLF )
//
// plus the decoder's bounds: a size above 2^63 - 1, a size or trailer line of more than maxLine
// bytes before its CR LF, and a trailer section of more than maxTrailer bytes (CR LFs counted,
// the final empty line not) are malformed.
//
// The reading stops at the first byte that no valid body could have at that place: the input is
// malformed there, and what came before it is the longest prefix of the input that begins some
// valid body. If the input ends before such a byte and before the body's end, the body needs
// more. Data bytes are counted up to where the reading stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace chunked_grammar {

enum class Verdict { done, malformed, needMore };

struct Reading {
    Verdict verdict = Verdict::needMore;
    std::size_t consumed = 0; // done: through the final CR LF; malformed: up to the offending byte
    std::size_t data = 0;     // chunk-data bytes before that point
};

namespace detail {

constexpr bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
constexpr bool isAlpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// tchar (RFC 9110 5.6.2).
constexpr bool isTchar(unsigned char c) {
    return isDigit(c) || isAlpha(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
// HTAB / SP / VCHAR / obs-text.
constexpr bool isTextByte(unsigned char c) {
    return c == '\t' || c == ' ' || (c >= 0x21 && c <= 0x7e) || c >= 0x80;
}
// qdtext (RFC 9110 5.6.4).
constexpr bool isQdtext(unsigned char c) {
    return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5b) || (c >= 0x5d && c <= 0x7e) || c >= 0x80;
}
constexpr int hexValue(unsigned char c) {
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

class Matcher {
public:
    Matcher(std::string_view input, std::size_t maxLine, std::size_t maxTrailer)
        : in_(input), maxLine_(maxLine), maxTrailer_(maxTrailer) {}

    Reading run() {
        if (chunkedBody())
            return {Verdict::done, pos_, data_};
        if (stop_ == Stop::end)
            return {Verdict::needMore, in_.size(), data_};
        return {Verdict::malformed, pos_, data_};
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    enum class Stop { none, end, bad };

    // Whether there is a byte at pos_ that the bounds let the grammar judge. Every rule calls it
    // before it looks at a byte; when it says no, the rule and its callers give up, and stop_
    // tells why: the end of the input, or a byte past a bound.
    bool have() {
        if (stop_ != Stop::none)
            return false;
        if (pos_ == in_.size()) {
            stop_ = Stop::end;
            return false;
        }
        if ((peek() != '\r' && pos_ >= lineCap_) || pos_ >= sectionCap_) {
            stop_ = Stop::bad;
            return false;
        }
        return true;
    }
    unsigned char peek() const { return static_cast<unsigned char>(in_[pos_]); }
    bool fail() {
        stop_ = Stop::bad;
        return false;
    }
    bool expect(char c) {
        if (!have())
            return false;
        if (peek() != static_cast<unsigned char>(c))
            return fail();
        ++pos_;
        return true;
    }

    bool chunkedBody() {
        for (;;) {
            std::uint64_t size = 0;
            if (!chunkSize(size) || !chunkExt() || !lineEnd())
                return false;
            if (size == 0)
                return trailerSection() && finalLine();
            if (!chunkData(size) || !lineEnd())
                return false;
        }
    }

    // 1*HEXDIG. Leading zeros aside, 16 digits from 8 on, or 17 digits, exceed 2^63 - 1.
    bool chunkSize(std::uint64_t &size) {
        lineCap_ = pos_ + maxLine_;
        if (!have())
            return false;
        if (hexValue(peek()) < 0)
            return fail();
        int significant = 0;
        int first = 0;
        while (have() && hexValue(peek()) >= 0) {
            const int digit = hexValue(peek());
            if (significant == 0 && digit == 0) {
                ++pos_;
                continue;
            }
            if (significant == 0)
                first = digit;
            ++significant;
            if (significant > 16 || (significant == 16 && first >= 8))
                return fail();
            size = size * 16 + static_cast<std::uint64_t>(digit);
            ++pos_;
        }
        return stop_ == Stop::none;
    }

    // *( BWS ";" BWS token [ BWS "=" BWS value ] )
    bool chunkExt() {
        for (;;) {
            const std::size_t start = pos_;
            if (!bws())
                return false;
            if (!have())
                return false;
            if (peek() != ';') {
                if (pos_ != start)
                    return fail(); // white space leads only to ";"
                return true;
            }
            ++pos_;
            if (!bws() || !token())
                return false;
            const std::size_t afterName = pos_;
            if (!bws() || !have())
                return false;
            if (peek() == '=') {
                ++pos_;
                if (!bws() || !extValue())
                    return false;
            } else {
                pos_ = afterName; // that white space belongs to the next extension
            }
        }
    }

    bool extValue() {
        if (!have())
            return false;
        return peek() == '"' ? quotedString() : token();
    }

    bool quotedString() {
        if (!expect('"'))
            return false;
        for (;;) {
            if (!have())
                return false;
            const unsigned char c = peek();
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c == '\\') {
                ++pos_;
                if (!have())
                    return false;
                if (!isTextByte(peek()))
                    return fail();
            } else if (!isQdtext(c)) {
                return fail();
            }
            ++pos_;
        }
    }

    // 1*tchar
    bool token() {
        if (!have())
            return false;
        if (!isTchar(peek()))
            return fail();
        while (have() && isTchar(peek()))
            ++pos_;
        return stop_ == Stop::none;
    }

    // *( SP / HTAB ); false only when the reading stopped.
    bool bws() {
        while (have() && (peek() == ' ' || peek() == '\t'))
            ++pos_;
        return stop_ == Stop::none;
    }

    // CR LF; the LF is no longer part of the line for the line bound.
    bool lineEnd() {
        if (!expect('\r'))
            return false;
        lineCap_ = kNone;
        return expect('\n');
    }

    bool chunkData(std::uint64_t size) {
        const std::size_t left = in_.size() - pos_;
        if (size > left) {
            data_ += left;
            pos_ = in_.size();
            stop_ = Stop::end;
            return false;
        }
        data_ += static_cast<std::size_t>(size);
        pos_ += static_cast<std::size_t>(size);
        return true;
    }

    // *( field-line CRLF ), each field line a token, ":" and text bytes.
    bool trailerSection() {
        const std::size_t start = pos_;
        for (;;) {
            if (pos_ == in_.size()) {
                stop_ = Stop::end;
                return false;
            }
            if (in_[pos_] == '\r')
                return true; // the final empty line, outside the section's bound
            sectionCap_ = start + maxTrailer_;
            lineCap_ = pos_ + maxLine_;
            if (!token() || !expect(':'))
                return false;
            while (have() && isTextByte(peek()))
                ++pos_;
            if (stop_ != Stop::none || !lineEnd())
                return false;
            sectionCap_ = kNone;
        }
    }

    bool finalLine() { return lineEnd(); }

    std::string_view in_;
    std::size_t maxLine_;
    std::size_t maxTrailer_;
    std::size_t pos_ = 0;
    std::size_t data_ = 0;
    std::size_t lineCap_ = kNone;    // within a line: non-CR bytes from here on exceed its bound
    std::size_t sectionCap_ = kNone; // within a trailer line: bytes from here on exceed the section's
    Stop stop_ = Stop::none;
};

} // namespace detail

inline Reading read(std::string_view input, std::size_t maxLine, std::size_t maxTrailer) {
    return detail::Matcher(input, maxLine, maxTrailer).run();
}

} // namespace chunked_grammar
