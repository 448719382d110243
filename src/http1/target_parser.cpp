#include "http1/target_parser.h"

#include "http1/char_classes.h"
#include "text/byte_scan.h"
#include "text/decimal.h"

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace greeter::http1 {
namespace {

// What a percent-escape (RFC 3986 2.1) may stand for, and which unescaped bytes are allowed.
enum class EscapeRule {
    any,  // path and userinfo: any byte, any unescaped byte
    host, // authority host outside a zone: only bytes of 0x80 or more, or "%25"
    zone, // zone of a bracketed host (RFC 6874): a space, "%" or an authority host character below 0x80
};

} // namespace

// Decoded parts go one after another into the request's own storage. Each part comes from its
// own range of the target and decoding never lengthens, so the target's length bounds them all;
// the storage is sized to that bound once, before the first view into it is taken, and never
// again during the parse.
class DecodeArena {
public:
    DecodeArena(Request &request, std::size_t bound) : storage_(request.targetStorage_), bound_(bound) {}

    char *cursor() {
        if (!ready_) {
            if (storage_.size() < bound_)
                storage_.resize(bound_);
            ready_ = true;
        }
        return storage_.data() + used_;
    }

    std::string_view take(std::size_t length) {
        std::string_view part(storage_.data() + used_, length);
        used_ += length;
        return part;
    }

private:
    std::vector<char> &storage_;
    std::size_t bound_;
    std::size_t used_ = 0;
    bool ready_ = false;
};

namespace {

bool isSchemeLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The byte that the escape at text[at] ("%" and two hex digits) stands for; -1 when it is cut
// short or a digit is not hex.
int escapedByte(std::string_view text, std::size_t at) {
    if (text.size() - at < 3)
        return -1;
    const int high = hexDigitValue(text[at + 1]);
    const int low = hexDigitValue(text[at + 2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// Checks every percent-escape and unescaped byte of text against rule; sawEscape tells whether
// decoding would change anything.
bool checkEscapes(std::string_view text, EscapeRule rule, bool &sawEscape) {
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c != '%') {
            if (rule != EscapeRule::any && static_cast<unsigned char>(c) < 0x80 && !isAuthorityHostChar(c))
                return false;
            ++i;
            continue;
        }
        const int value = escapedByte(text, i);
        if (value < 0)
            return false;
        const auto byte = static_cast<unsigned char>(value);
        switch (rule) {
        case EscapeRule::any:
            break;
        case EscapeRule::host:
            if (byte < 0x80 && byte != '%')
                return false;
            break;
        case EscapeRule::zone:
            if (byte != ' ' && byte != '%' && (byte >= 0x80 || !isAuthorityHostChar(static_cast<char>(byte))))
                return false;
            break;
        }
        sawEscape = true;
        i += 3;
    }
    return true;
}

// Decodes text, whose escapes have been checked, to out; returns the bytes written.
std::size_t decodeEscapes(std::string_view text, char *out) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) {
        if (text[i] == '%') {
            out[n] = static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
            i += 3;
        } else {
            out[n] = text[i++];
        }
    }
    return n;
}

// Checks and decodes one part; a part without escapes stays a view into the target.
bool decodePart(std::string_view text, EscapeRule rule, DecodeArena &arena, std::string_view &out) {
    bool sawEscape = false;
    if (!checkEscapes(text, rule, sawEscape))
        return false;
    out = sawEscape ? arena.take(decodeEscapes(text, arena.cursor())) : text;
    return true;
}

// Empty, or ":" followed by nothing but decimal digits: port = *DIGIT (RFC 3986 3.2.3), of any
// length and value.
bool isOptionalPort(std::string_view text) {
    if (text.empty())
        return true;
    if (text[0] != ':')
        return false;
    const std::string_view digits = text.substr(1);
    return text::readDecimal(digits, std::numeric_limits<std::uint64_t>::max()).consumed == digits.size();
}

// The host with its port (RFC 3986 3.2.2 and 3.2.3): a bracketed IP literal, whose zone may hold
// escapes (RFC 6874), or any other name, with a ":" and digits at its end.
bool parseHost(std::string_view host, DecodeArena &arena, std::string_view &out) {
    if (host.empty() || host[0] != '[') {
        if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos)
            if (!isOptionalPort(host.substr(colon)))
                return false;
        return decodePart(host, EscapeRule::host, arena, out);
    }
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos || !isOptionalPort(host.substr(close + 1)))
        return false;
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone == std::string_view::npos)
        return decodePart(host, EscapeRule::host, arena, out);

    // Before the zone, the zone itself (from its "%25" up to the "]"), and the "]" with the port.
    const std::string_view pieces[3] = {host.substr(0, zone), host.substr(zone, close - zone), host.substr(close)};
    const EscapeRule rules[3] = {EscapeRule::host, EscapeRule::zone, EscapeRule::host};
    for (int i = 0; i < 3; ++i) {
        bool sawEscape = false;
        if (!checkEscapes(pieces[i], rules[i], sawEscape))
            return false;
    }
    // The zone always holds its "%25", so the host is always rebuilt.
    char *start = arena.cursor();
    std::size_t n = 0;
    for (const std::string_view piece : pieces)
        n += decodeEscapes(piece, start + n);
    out = arena.take(n);
    return true;
}

// An authority: userinfo up to its last "@" (RFC 3986 3.2.1), split at its first ":" into user
// name and password, then the host.
bool parseAuthority(std::string_view authority, DecodeArena &arena, Request &out) {
    const std::size_t at = authority.rfind('@');
    std::string_view host = authority;
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        for (char c : userinfo)
            if (!isUserinfoChar(c))
                return false;
        const std::size_t colon = userinfo.find(':');
        out.hasUserinfo = true;
        if (!decodePart(userinfo.substr(0, colon), EscapeRule::any, arena, out.user))
            return false;
        if (colon != std::string_view::npos) {
            out.hasPassword = true;
            if (!decodePart(userinfo.substr(colon + 1), EscapeRule::any, arena, out.password))
                return false;
        }
        host = authority.substr(at + 1);
    }
    out.hasAuthority = true;
    return parseHost(host, arena, out.targetHost);
}

void clearTargetParts(Request &out) {
    out.form = TargetForm::origin;
    out.scheme = {};
    out.hasUserinfo = false;
    out.user = {};
    out.hasPassword = false;
    out.password = {};
    out.hasAuthority = false;
    out.targetHost = {};
    out.opaque = {};
    out.path = {};
    out.rawQuery.reset();
}

// Byte classes of the one-pass scan of an origin-form target: 1 for a control byte, 2 for "?",
// 4 for "%", 0 for every other byte.
constexpr std::array<unsigned char, 256> kOriginClass = [] {
    std::array<unsigned char, 256> t{};
    for (int b = 0; b < 256; ++b)
        t[b] = isControl(static_cast<char>(b)) ? 1 : 0;
    t['?'] = 2;
    t['%'] = 4;
    return t;
}();

// The lanes of v whose class (kOriginClass) is not 0.
[[gnu::always_inline]] inline unsigned originMarks(text::scan::Bytes v) {
    using namespace text::scan;
    return controlMarks(v) | bitsOf(_mm_or_si128(equalTo(v, '?'), equalTo(v, '%')));
}

// The index of the first byte of text at or after i whose class is not 0, or text.size();
// text.data()[0, readable) may be read.
[[gnu::always_inline]] inline std::size_t nextOriginMark(std::string_view text, std::size_t i, std::size_t readable) {
    return text::scan::findFirst(text.data(), i, text.size(), readable,
                                 [](text::scan::Bytes v) { return originMarks(v); });
}

// The rest of an origin-form target's parse from its first mark (nextOriginMark) on, at mark: the
// checks and results are those of the general parse, which reaches the same outcome for such a
// target with more steps. Kept out of line, so that the parse of the usual target, which holds no
// mark, saves no registers.
[[gnu::noinline]] bool parseMarkedOriginTarget(std::string_view target, std::size_t mark, std::size_t readable,
                                               Request &out) {
    std::size_t query = std::string_view::npos;
    bool escaped = false; // a "%" before the query
    for (std::size_t i = mark; i < target.size(); i = nextOriginMark(target, i + 1, readable)) {
        const unsigned char cls = kOriginClass[static_cast<unsigned char>(target[i])];
        if (cls == 1)
            return false;
        if (cls == 2 && query == std::string_view::npos)
            query = i;
        escaped = escaped || (cls == 4 && query == std::string_view::npos);
    }
    std::string_view path = target;
    if (query != std::string_view::npos) {
        out.rawQuery = target.substr(query + 1);
        path = target.substr(0, query);
    }
    if (!escaped) {
        out.path = path;
        return true;
    }
    DecodeArena arena(out, target.size());
    return decodePart(path, EscapeRule::any, arena, out.path);
}

// The usual target, "/" then a path and perhaps a query: a target without control bytes, "?" or
// "%" is its own path.
bool parseOriginTarget(std::string_view target, std::size_t readable, Request &out) {
    const std::size_t mark = nextOriginMark(target, 0, readable);
    if (mark != target.size())
        return parseMarkedOriginTarget(target, mark, readable, out);
    out.path = target;
    return true;
}

// The parse of any target but one in origin form (see parseTarget), kept out of line.
[[gnu::noinline]] bool parseOtherTarget(std::string_view target, TargetMode mode, Request &out);

} // namespace

bool parseTarget(std::string_view target, TargetMode mode, Request &out) {
    return parseTarget(target, target.size(), mode, out);
}

bool parseTarget(std::string_view target, std::size_t readable, TargetMode mode, Request &out) {
    assert(readable >= target.size() && "the target itself is readable");
    clearTargetParts(out);
    if (mode == TargetMode::request && !target.empty() && target[0] == '/')
        return parseOriginTarget(target, readable, out);
    return parseOtherTarget(target, mode, out);
}

namespace {

bool parseOtherTarget(std::string_view target, TargetMode mode, Request &out) {
    // No control byte belongs to any form of request-target (RFC 9112 3.2, RFC 3986 2).
    if (findControl(target) != std::string_view::npos)
        return false;
    DecodeArena arena(out, target.size());

    if (mode == TargetMode::authority) {
        // CONNECT's authority form (RFC 9112 3.2.3), read as "http://" + target: the scheme is
        // cleared again and the rest always begins with "//".
        std::string_view rest = target;
        if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
            out.rawQuery = rest.substr(q + 1);
            rest = rest.substr(0, q);
        }
        const std::size_t slash = rest.find('/');
        out.form = TargetForm::authority;
        if (!parseAuthority(rest.substr(0, slash), arena, out))
            return false;
        return decodePart(slash == std::string_view::npos ? std::string_view{} : rest.substr(slash), EscapeRule::any,
                          arena, out.path);
    }

    if (target.empty())
        return false;
    if (target == "*") { // the asterisk form (RFC 9112 3.2.4)
        out.form = TargetForm::asterisk;
        out.path = target;
        return true;
    }

    // A scheme is letters, then letters, digits, "+", "-" or ".", ended by ":" (RFC 3986 3.1); it
    // compares without regard to case, so it is kept in lower case.
    std::string_view rest = target;
    for (std::size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        if (isSchemeLetter(c))
            continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0)
                break;
            continue;
        }
        if (c == ':') {
            if (i == 0)
                return false;
            const std::string_view scheme = target.substr(0, i);
            bool hasUpper = false;
            for (char s : scheme)
                hasUpper = hasUpper || (s >= 'A' && s <= 'Z');
            if (hasUpper) {
                char *lower = arena.cursor();
                for (std::size_t k = 0; k < scheme.size(); ++k)
                    lower[k] = toLowerAscii(scheme[k]);
                out.scheme = arena.take(scheme.size());
            } else {
                out.scheme = scheme;
            }
            rest = target.substr(i + 1);
        }
        break;
    }
    const bool hasScheme = !out.scheme.empty();

    // The query runs from the first "?" (RFC 3986 3.4); a "#" is an ordinary byte here, as a
    // request-target has no fragment (RFC 9112 3.2).
    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
        out.rawQuery = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }

    if (rest.empty() || rest[0] != '/') {
        if (!hasScheme)
            return false;
        out.form = TargetForm::opaque;
        out.opaque = rest;
        return true;
    }

    // The absolute form (RFC 9112 3.2.2) takes an authority after "//" (RFC 3986 3.2); without a
    // scheme, a leading "//" is part of an origin-form path.
    out.form = hasScheme ? TargetForm::absolute : TargetForm::origin;
    if (hasScheme && rest.starts_with("//")) {
        const std::string_view afterSlashes = rest.substr(2);
        const std::size_t slash = afterSlashes.find('/');
        if (!parseAuthority(afterSlashes.substr(0, slash), arena, out))
            return false;
        rest = slash == std::string_view::npos ? std::string_view{} : afterSlashes.substr(slash);
    }
    return decodePart(rest, EscapeRule::any, arena, out.path);
}

} // namespace

} // namespace greeter::http1
