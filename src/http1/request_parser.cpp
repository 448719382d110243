#include "http1/request_parser.h"

#include "http1/char_classes.h"
#include "http1/field_tokens.h"
#include "http1/target_parser.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace greeter::http1 {
namespace {

using Stage = ParserState::Stage;

constexpr std::size_t kStrayLineEndBytes = 4; // inspected after a POST
constexpr int kMaxVersionNumber = 1000000;

#define GREETER_REJECTION_HEADERS "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
#define GREETER_REJECTION_400(reason)                                                                                  \
    "HTTP/1.1 400 Bad Request: " reason GREETER_REJECTION_HEADERS "400 Bad Request: " reason

constexpr std::string_view kReply431 =
    "HTTP/1.1 431 Request Header Fields Too Large" GREETER_REJECTION_HEADERS "431 Request Header Fields Too Large";
constexpr std::string_view kReply501 =
    "HTTP/1.1 501 Not Implemented" GREETER_REJECTION_HEADERS "Unsupported transfer encoding";
constexpr std::string_view kReply400 = "HTTP/1.1 400 Bad Request" GREETER_REJECTION_HEADERS "400 Bad Request";
constexpr std::string_view kReplyVersion = GREETER_REJECTION_400("unsupported protocol version");
constexpr std::string_view kReplyMissingHost = GREETER_REJECTION_400("missing required Host header");
constexpr std::string_view kReplyTooManyHosts = GREETER_REJECTION_400("too many Host headers");
constexpr std::string_view kReplyMalformedHost = GREETER_REJECTION_400("malformed Host header");
constexpr std::string_view kReplyHeaderName = GREETER_REJECTION_400("invalid header name");
constexpr std::string_view kReplyHeaderValue = GREETER_REJECTION_400("invalid header value");

#undef GREETER_REJECTION_400
#undef GREETER_REJECTION_HEADERS

ParseResult incomplete() {
    return {ParseStatus::incomplete, 0, RejectKind::badRequest};
}

std::string_view trimSpaceTab(std::string_view s) {
    while (!s.empty() && isSpaceOrTab(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpaceOrTab(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string_view trimWhiteSpace(std::string_view s) {
    while (!s.empty() && isWhiteSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isWhiteSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

bool isToken(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (!isTokenChar(c))
            return false;
    return true;
}

// A decimal integer with an optional sign, from 0 to kMaxVersionNumber.
bool parseVersionNumber(std::string_view s, int &out) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return false;
    int value = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
        if (value > kMaxVersionNumber)
            return false;
    }
    if (negative && value != 0)
        return false;
    out = value;
    return true;
}

bool parseVersion(std::string_view text, int &major, int &minor) {
    if (text == "HTTP/1.1") {
        major = 1;
        minor = 1;
        return true;
    }
    if (text == "HTTP/1.0") {
        major = 1;
        minor = 0;
        return true;
    }
    if (!text.starts_with("HTTP/"))
        return false;
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos)
        return false;
    return parseVersionNumber(text.substr(5, dot - 5), major) && parseVersionNumber(text.substr(dot + 1), minor);
}

// A Content-Length value (trimmed): a decimal integer with an optional sign whose value is not
// negative and fits in a signed 64-bit integer.
bool parseContentLength(std::string_view s, std::int64_t &out) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return false;
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kMax - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    if (negative && value != 0)
        return false;
    out = static_cast<std::int64_t>(value);
    return true;
}

// Request line: method, target and version text split at the first two spaces, each checked.
bool parseRequestLine(std::string_view line, Request &out) {
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos)
        return false;
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos)
        return false;
    out.method = line.substr(0, first);
    out.target = line.substr(first + 1, second - first - 1);
    out.versionText = line.substr(second + 1);
    if (!isToken(out.method))
        return false;
    if (!parseVersion(out.versionText, out.major, out.minor))
        return false;
    const bool authorityForm = out.method == "CONNECT" && !out.target.starts_with('/');
    return parseTarget(out.target, authorityForm ? TargetMode::authority : TargetMode::request, out);
}

// One pass over a field name, as a state machine over its bytes: state 0 wants upper case (the
// first character, or one after a "-"), state 1 lower case; a token character in the other case
// leads to state 2 (a token name, not in canonical form) and any byte that is no token character
// to state 3, which never ends. kNameStep[state][byte] is the state after byte.
constexpr std::array<std::array<unsigned char, 256>, 4> kNameStep = [] {
    std::array<std::array<unsigned char, 256>, 4> step{};
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const unsigned char next = c == '-' ? 0 : 1;
        const bool token = isTokenChar(c);
        step[0][b] = !token ? 3 : c == toUpperAscii(c) ? next : 2;
        step[1][b] = !token ? 3 : c == toLowerAscii(c) ? next : 2;
        step[2][b] = !token ? 3 : 2;
        step[3][b] = 3;
    }
    return step;
}();

enum class NameShape { canonical, token, other };

// What a name is: a token already in canonical form (the usual case), another token, or no token.
NameShape nameShape(const char *name, std::size_t length) {
    unsigned state = 0;
    for (std::size_t i = 0; i < length; ++i)
        state = kNameStep[state][static_cast<unsigned char>(name[i])];
    return state == 3 ? NameShape::other : state == 2 ? NameShape::token : NameShape::canonical;
}

// Puts a token name into canonical form in place: upper case for the first character and each one
// after a "-", lower case for the others.
void rewriteCanonical(char *name, std::size_t length) {
    bool upper = true;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = name[i];
        name[i] = upper ? toUpperAscii(c) : toLowerAscii(c);
        upper = c == '-';
    }
}

// End of the line starting at begin whose LF is at lf: without the LF and one CR before it.
std::size_t lineEndBefore(const char *data, std::size_t begin, std::size_t lf) {
    return lf > begin && data[lf - 1] == '\r' ? lf - 1 : lf;
}

std::size_t findByte(const char *data, std::size_t from, std::size_t to, char byte) {
    if (from >= to)
        return to; // also keeps a null data pointer of an empty input away from memchr
    const void *hit = std::memchr(data + from, byte, to - from);
    return hit == nullptr ? to : static_cast<std::size_t>(static_cast<const char *>(hit) - data);
}

// What scanLine found from a line's first byte onward.
struct LineMarks {
    std::size_t lf;      // the line's LF, or the end of the scanned range
    std::size_t colon;   // the first ":" before lf, or npos
    std::size_t suspect; // the first byte before lf that may need a closer look in a value, or npos
};

constexpr std::size_t kNone = std::string_view::npos;

// A byte that scanLine reports: every byte that may not stand in a field value, and for brevity
// of the test also the tab and bytes of 0x80 or more. The CR and LF are among them.
constexpr bool isSuspect(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b >= 0x7f;
}

// Finds the LF that ends the line starting at from (before to), with the first ":" and the first
// suspect byte before it. Sixteen bytes at a time where SSE2 is there: most chunks of a field line
// hold none of those bytes and cost a few instructions.
LineMarks scanLine(const char *data, std::size_t from, std::size_t to) {
    LineMarks marks{to, kNone, kNone};
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i colon = _mm_set1_epi8(':');
    const __m128i one = _mm_set1_epi8(1);
    const __m128i bound = _mm_set1_epi8(0x21);
    for (; i + 16 <= to; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
        // Adding 1 moves 0x00-0x1F to 0x01-0x20 and 0x7F-0xFF to the negative bytes (0xFF to 0):
        // one signed comparison then finds every suspect byte.
        auto suspects = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(_mm_add_epi8(b, one), bound)));
        auto colons = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, colon)));
        if ((suspects | colons) == 0)
            continue;
        const auto lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, lf)));
        if (lfs != 0) {
            const unsigned before = (lfs & (0u - lfs)) - 1; // the bits below the first LF
            suspects &= before;
            colons &= before;
        }
        if (marks.colon == kNone && colons != 0)
            marks.colon = i + static_cast<std::size_t>(std::countr_zero(colons));
        if (marks.suspect == kNone && suspects != 0)
            marks.suspect = i + static_cast<std::size_t>(std::countr_zero(suspects));
        if (lfs != 0) {
            marks.lf = i + static_cast<std::size_t>(std::countr_zero(lfs));
            return marks;
        }
    }
#endif
    for (; i < to; ++i) {
        const char c = data[i];
        if (c == ':' && marks.colon == kNone) {
            marks.colon = i;
        } else if (isSuspect(c)) {
            if (c == '\n') {
                marks.lf = i;
                return marks;
            }
            if (marks.suspect == kNone)
                marks.suspect = i;
        }
    }
    return marks;
}

// The shape of a name of 1 to 16 bytes, with 16 bytes readable from its start, made of letters,
// digits and "-" only, as almost every name sent is: canonical when upper case stands first and
// after each "-" and lower case elsewhere, else a token to rewrite. Any other name (other
// characters, or no SSE2) gives NameShape::other here and goes through nameShape.
[[gnu::always_inline]] inline NameShape plainNameShape(const char *name, std::size_t length) {
#if defined(__SSE2__)
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(name));
    const auto within = [&b](char low, char high) {
        return _mm_and_si128(_mm_cmpgt_epi8(b, _mm_set1_epi8(static_cast<char>(low - 1))),
                             _mm_cmplt_epi8(b, _mm_set1_epi8(static_cast<char>(high + 1))));
    };
    const __m128i upper = within('A', 'Z');
    const __m128i lower = within('a', 'z');
    const __m128i dash = _mm_cmpeq_epi8(b, _mm_set1_epi8('-'));
    const __m128i plain = _mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(dash, within('0', '9')));
    // Upper case wanted: the first byte, and each one after a "-".
    const __m128i wantUpper = _mm_or_si128(_mm_slli_si128(dash, 1), _mm_cvtsi32_si128(0xff));
    const __m128i wrongCase = _mm_or_si128(_mm_and_si128(wantUpper, lower), _mm_andnot_si128(wantUpper, upper));
    const unsigned wanted = (1u << length) - 1;
    if ((static_cast<unsigned>(_mm_movemask_epi8(plain)) & wanted) != wanted)
        return NameShape::other;
    return (static_cast<unsigned>(_mm_movemask_epi8(wrongCase)) & wanted) == 0 ? NameShape::canonical
                                                                               : NameShape::token;
#else
    (void)name;
    (void)length;
    return NameShape::other;
#endif
}

// The shape of a name, with `readable` bytes readable from its start (at least its length).
NameShape classifyName(const char *name, std::size_t length, std::size_t readable) {
    if (length <= 16 && readable >= 16)
        if (const NameShape shape = plainNameShape(name, length); shape != NameShape::other)
            return shape;
    return nameShape(name, length);
}

// Puts a name made of token characters into canonical form in place; other names stay as sent.
// Returns whether the name is made of token characters.
bool canonicalizeName(char *name, std::size_t length, std::size_t readable) {
    const NameShape shape = classifyName(name, length, readable);
    if (shape == NameShape::token)
        rewriteCanonical(name, length);
    return shape != NameShape::other;
}

// Builds out.fields from the complete header block [begin, end), whose line structure the scan
// has already checked. Joins continuation lines and canonicalizes names in place. Returns whether
// every name is made of token characters.
bool buildFields(char *data, std::size_t begin, std::size_t end, Request &out) {
    out.fields.clear();
    bool allTokens = true;
    std::size_t pos = begin;
    for (;;) {
        const std::size_t lf = findByte(data, pos, end, '\n');
        assert(lf < end && "the scan found the block's end");
        const std::size_t lineEnd = lineEndBefore(data, pos, lf);
        if (lineEnd == pos)
            return allTokens; // the empty line
        // A field line never begins with a space or tab, so only its end needs trimming.
        std::size_t write = pos + trimSpaceTab(std::string_view(data + pos, lineEnd - pos)).size();
        std::size_t next = lf + 1;
        while (next < end && isSpaceOrTab(data[next])) {
            const std::size_t contLf = findByte(data, next, end, '\n');
            const std::size_t contEnd = lineEndBefore(data, next, contLf);
            const std::string_view piece = trimSpaceTab(std::string_view(data + next, contEnd - next));
            // write stays before the piece: at least the line end lies between them.
            data[write++] = ' ';
            std::memmove(data + write, piece.data(), piece.size());
            write += piece.size();
            next = contLf + 1;
        }
        const std::size_t colon = findByte(data, pos, write, ':');
        assert(colon < write && "the scan checked the colon");
        if (colon > pos) {
            allTokens = canonicalizeName(data + pos, colon - pos, end - pos) && allTokens;
            std::size_t valueStart = colon + 1;
            while (valueStart < write && isSpaceOrTab(data[valueStart]))
                ++valueStart;
            out.fields.push_back(
                {std::string_view(data + pos, colon - pos), std::string_view(data + valueStart, write - valueStart)});
        }
        pos = next;
    }
}

// Calls visit with each comma-separated element of list, trimmed of white space, empty ones
// included, until visit returns false.
template <typename Visit> void forEachElement(std::string_view list, Visit visit) {
    for (;;) {
        const std::size_t comma = list.find(',');
        if (!visit(trimWhiteSpace(list.substr(0, comma))) || comma == std::string_view::npos)
            return;
        list.remove_prefix(comma + 1);
    }
}

void eraseFields(Request &out, std::string_view name) {
    std::erase_if(out.fields, [name](const HeaderField &f) { return f.name == name; });
}

// The fields that later steps look at, found in one pass over the built fields (names in final
// form). Removing Transfer-Encoding or Content-Length fields later leaves the rest valid.
struct FieldSummary {
    std::size_t hostCount = 0;
    std::string_view host;                  // first Host value
    std::optional<std::string_view> expect; // first Expect value
    bool framing = false;                   // a Transfer-Encoding or Content-Length field is there
    // Every name is made of token characters, and no value holds a byte that may not stand in it:
    // the per-field checks of validate have nothing to find. Only ever true when known for sure.
    bool clean = false;
    bool allNamesTokens = true;
};

// Recognises the few names that matter by length and first byte before comparing them.
void summarizeFields(const std::vector<HeaderField> &fields, FieldSummary &summary) {
    for (const HeaderField &f : fields) {
        const std::string_view name = f.name;
        switch (name.size()) {
        case 4:
            if (name == "Host" && summary.hostCount++ == 0)
                summary.host = f.value;
            break;
        case 6:
            if (name == "Expect" && !summary.expect)
                summary.expect = f.value;
            break;
        case 14:
            summary.framing = summary.framing || name == "Content-Length";
            break;
        case 17:
            summary.framing = summary.framing || name == "Transfer-Encoding";
            break;
        default:
            break;
        }
    }
}

// Transfer-Encoding, Content-Length and Trailer. Fills out.body.
bool checkFraming(Request &out, const FieldSummary &summary, RejectKind &rejection) {
    rejection = RejectKind::badRequest;
    out.body = {};
    out.ambiguousFraming = false;
    if (!summary.framing)
        return true; // no body, nothing to drop
    bool chunked = false;

    // Below 1.1 the field is ignored, except at 0.0, which counts as 1.1 here.
    const bool codingsApply = out.atLeast11() || (out.major == 0 && out.minor == 0);
    if (!codingsApply) {
        // Ignored here, but a proxy in front may have framed the body by it: the connection is
        // not reused after this request.
        out.ambiguousFraming = out.firstValue("Transfer-Encoding").has_value();
        eraseFields(out, "Transfer-Encoding");
    } else if (const auto codings = out.firstValue("Transfer-Encoding")) {
        // A peer that follows RFC 9112 6.1 frames by the final coding of all the field lines
        // together: unless there is one line and it reads as chunked here, that peer may see the
        // body end elsewhere, so the connection is not reused after this request.
        const bool severalLines = std::count_if(out.fields.begin(), out.fields.end(),
                                                [](const HeaderField &f) { return f.name == "Transfer-Encoding"; }) > 1;
        int chunkedCount = 0;
        bool unsupported = false;
        forEachElement(*codings, [&](std::string_view coding) {
            if (equalsIgnoreCase(coding, "identity"))
                return false;
            unsupported = !equalsIgnoreCase(coding, "chunked");
            chunkedCount += unsupported ? 0 : 1;
            return !unsupported;
        });
        if (unsupported) {
            rejection = RejectKind::notImplemented;
            return false;
        }
        if (chunkedCount > 1)
            return false;
        out.ambiguousFraming = severalLines || chunkedCount == 0;
        if (chunkedCount == 1) {
            chunked = true;
            // Both framings at once: whoever read the other one sees a different body end.
            out.ambiguousFraming = out.ambiguousFraming || out.firstValue("Content-Length").has_value();
            eraseFields(out, "Content-Length");
        }
    }

    if (chunked) {
        out.body.kind = BodyKind::chunked;
        for (const HeaderField &f : out.fields) {
            if (f.name != "Trailer")
                continue;
            // A listed name compares in canonical form: for a token, that is a comparison without
            // regard to case; any other text never equals these names.
            bool forbidden = false;
            forEachElement(f.value, [&forbidden](std::string_view name) {
                forbidden = equalsIgnoreCase(name, "Transfer-Encoding") || equalsIgnoreCase(name, "Trailer") ||
                            equalsIgnoreCase(name, "Content-Length");
                return !forbidden;
            });
            if (forbidden)
                return false;
        }
        return true;
    }

    // Several Content-Length values that agree once trimmed count as one field with that value.
    std::size_t first = out.fields.size();
    bool several = false;
    for (std::size_t i = 0; i < out.fields.size(); ++i) {
        if (out.fields[i].name != "Content-Length")
            continue;
        if (first == out.fields.size()) {
            first = i;
            continue;
        }
        if (trimWhiteSpace(out.fields[i].value) != trimWhiteSpace(out.fields[first].value))
            return false;
        several = true;
    }
    if (first == out.fields.size())
        return true;
    if (several) {
        out.fields[first].value = trimWhiteSpace(out.fields[first].value);
        // Only later fields go, so the kept one stays at its index.
        const auto later = out.fields.begin() + static_cast<std::ptrdiff_t>(first) + 1;
        out.fields.erase(
            std::remove_if(later, out.fields.end(), [](const HeaderField &f) { return f.name == "Content-Length"; }),
            out.fields.end());
    }
    const std::string_view value = out.fields[first].value;

    if (out.method == "HEAD") {
        if (value != "0")
            return false;
        out.body = {BodyKind::contentLength, 0};
        return true;
    }
    const std::string_view trimmed = trimWhiteSpace(value);
    if (trimmed.empty())
        return true;
    std::int64_t length = 0;
    if (!parseContentLength(trimmed, length))
        return false;
    out.body = {BodyKind::contentLength, length};
    return true;
}

// Whether value holds a byte that may not stand in a field value. Eight bytes at a time: a word in
// which no byte is below 0x20 or equal to 0x7F is clean; any other word (a tab, too) is looked at
// byte by byte. The last bytes of a value of eight or more go as one word that overlaps the one
// before.
bool hasForbiddenByte(std::string_view value) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighBits = 0x8080808080808080;
    const auto wordHasForbidden = [](const char *p) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        const std::uint64_t del = word ^ (kOnes * 0x7f);
        const std::uint64_t suspect = ((word - kOnes * 0x20) & ~word & kHighBits) | ((del - kOnes) & ~del & kHighBits);
        return suspect != 0 && std::any_of(p, p + 8, isForbiddenInValue);
    };
    const char *p = value.data();
    std::size_t n = value.size();
    if (n < 8)
        return std::any_of(p, p + n, isForbiddenInValue);
    for (; n >= 8; p += 8, n -= 8)
        if (wordHasForbidden(p))
            return true;
    return n > 0 && wordHasForbidden(value.data() + value.size() - 8);
}

// Version support, Host, field names and values, Expect; the budget no longer applies.
bool validate(Request &out, const FieldSummary &summary, RejectKind &rejection) {
    const bool preface = out.major == 2 && out.minor == 0 && out.method == "PRI" && out.target == "*";
    if (out.major != 1 && !preface) {
        rejection = RejectKind::unsupportedVersion;
        return false;
    }

    const std::size_t hostCount = summary.hostCount;
    const std::string_view hostValue = summary.host;
    const auto strictPreface = [&out] {
        return out.method == "PRI" && out.versionText == "HTTP/2.0" && out.path == "*" && out.fields.empty();
    };
    if (hostCount == 0 && out.atLeast11() && out.method != "CONNECT" && !strictPreface()) {
        rejection = RejectKind::missingHost;
        return false;
    }
    if (hostCount > 1) {
        rejection = RejectKind::tooManyHosts;
        return false;
    }
    if (hostCount == 1 && !std::all_of(hostValue.begin(), hostValue.end(), isHostFieldChar)) {
        rejection = RejectKind::malformedHost;
        return false;
    }

    if (!summary.clean) {
        for (const HeaderField &f : out.fields) {
            if (!summary.allNamesTokens && !isToken(f.name)) {
                rejection = RejectKind::invalidHeaderName;
                return false;
            }
            if (hasForbiddenByte(f.value)) {
                rejection = RejectKind::invalidHeaderValue;
                return false;
            }
        }
    }

    out.host = out.hasAuthority ? out.targetHost : hostValue;

    out.expect = ExpectKind::none;
    if (const auto expect = summary.expect) {
        if (namesToken(*expect, "100-continue"))
            out.expect = ExpectKind::continue100;
        else if (!expect->empty())
            out.expect = ExpectKind::unsupported;
    }
    return true;
}

// What scanFieldLines found about the fields it built.
struct FastFields {
    bool allNamesTokens = true;
    bool nonCanonical = false; // a token name waits to be put into canonical form
    bool suspectSeen = false;  // a line held a suspect byte (see isSuspect) before its line end
};

// The usual header block: field lines without continuations, each with its ":". Scans whole lines
// from state.scanned_ (the start of a field line), building out.fields as it goes, until the empty
// line (returns true, with state.scanned_ just after it) or the first line it does not take whole
// (returns false, with state.scanned_ at that line's start, for the general scan to go on from):
// one without its LF or without the byte after it, one followed by a continuation line, or one
// without ":". Changes nothing in data: names wait for canonical form until the block is complete.
bool scanFieldLines(const char *data, std::size_t limit, ParserState &state, Request &out, FastFields &fast) {
    for (;;) {
        const std::size_t start = state.scanned_;
        const LineMarks marks = scanLine(data, start, limit);
        if (marks.lf == limit)
            return false;
        const std::size_t lineEnd = lineEndBefore(data, start, marks.lf);
        if (lineEnd == start) {
            state.scanned_ = marks.lf + 1;
            return true;
        }
        const std::size_t next = marks.lf + 1;
        if (next >= limit || isSpaceOrTab(data[next]) || marks.colon == kNone)
            return false;
        // The colon lies before lineEnd: a CR right before the LF is no colon.
        if (const std::size_t length = marks.colon - start; length > 0) {
            NameShape shape = NameShape::other;
            if (length <= 16 && start + 16 <= limit)
                shape = plainNameShape(data + start, length);
            if (shape == NameShape::other)
                shape = nameShape(data + start, length);
            switch (shape) {
            case NameShape::canonical:
                break;
            case NameShape::token:
                fast.nonCanonical = true;
                break;
            case NameShape::other:
                fast.allNamesTokens = false;
                break;
            }
            // A field line never begins with a space or tab, so only its end needs trimming.
            std::size_t valueEnd = lineEnd;
            while (valueEnd > marks.colon + 1 && isSpaceOrTab(data[valueEnd - 1]))
                --valueEnd;
            std::size_t valueStart = marks.colon + 1;
            while (valueStart < valueEnd && isSpaceOrTab(data[valueStart]))
                ++valueStart;
            out.fields.push_back(
                {std::string_view(data + start, length), std::string_view(data + valueStart, valueEnd - valueStart)});
        }
        fast.suspectSeen = fast.suspectSeen || marks.suspect < lineEnd;
        state.scanned_ = next;
        state.lineStart_ = next;
    }
}

// A failure of the line or header block once `needed` bytes had been read; with the whole budget
// read it becomes the 431.
ParseResult rejectAt(ParserState &state, RejectKind kind, std::size_t needed) {
    state.reset();
    if (needed >= kHeaderReadBudget)
        kind = RejectKind::headerTooLarge;
    return ParseResult{ParseStatus::rejected, 0, kind};
}

// The checks after the header block [state.blockStart_, blockEnd) is complete. fast: what the fast
// scan found when it built out.fields, null when the fields are still to be built.
ParseResult completeRequest(char *data, std::size_t blockEnd, bool lineParsedNow, const FastFields *fast,
                            ParserState &state, Request &out) {
    if (!lineParsedNow) {
        // Validated on an earlier call; the views must point into this buffer.
        const bool ok = parseRequestLine(
            std::string_view(data + state.requestLineStart_, state.requestLineEnd_ - state.requestLineStart_), out);
        assert(ok && "the request line was valid before");
        (void)ok;
    }
    FieldSummary summary;
    if (fast != nullptr) {
        if (fast->nonCanonical) {
            // The names are views into data; rewriting a name already in canonical form keeps it.
            for (const HeaderField &f : out.fields) {
                char *const name = data + (f.name.data() - data);
                if (fast->allNamesTokens)
                    rewriteCanonical(name, f.name.size());
                else
                    (void)canonicalizeName(name, f.name.size(), f.name.size());
            }
        }
        summary.allNamesTokens = fast->allNamesTokens;
        summary.clean = fast->allNamesTokens && !fast->suspectSeen;
    } else {
        summary.allNamesTokens = buildFields(data, state.blockStart_, blockEnd, out);
    }
    summarizeFields(out.fields, summary);
    RejectKind rejection = RejectKind::badRequest;
    if (!checkFraming(out, summary, rejection))
        return rejectAt(state, rejection, blockEnd);
    if (!validate(out, summary, rejection)) {
        state.reset();
        return {ParseStatus::rejected, 0, rejection};
    }
    state.reset();
    return {ParseStatus::complete, blockEnd, RejectKind::badRequest};
}

} // namespace

std::string_view rejectionReply(RejectKind kind) {
    switch (kind) {
    case RejectKind::badRequest:
        return kReply400;
    case RejectKind::headerTooLarge:
        return kReply431;
    case RejectKind::notImplemented:
        return kReply501;
    case RejectKind::unsupportedVersion:
        return kReplyVersion;
    case RejectKind::missingHost:
        return kReplyMissingHost;
    case RejectKind::tooManyHosts:
        return kReplyTooManyHosts;
    case RejectKind::malformedHost:
        return kReplyMalformedHost;
    case RejectKind::invalidHeaderName:
        return kReplyHeaderName;
    case RejectKind::invalidHeaderValue:
        return kReplyHeaderValue;
    }
    return kReply400;
}

ParseResult parseRequest(std::span<char> input, bool inputEnded, bool afterPost, ParserState &state, Request &out) {
    assert(input.size() >= state.scanned_ && "the bytes of an earlier call must still be there");
    char *const data = input.data();
    const std::size_t limit = std::min(input.size(), kHeaderReadBudget);
    // With the budget spent, the input counts as ended there.
    const bool ended = inputEnded || input.size() >= kHeaderReadBudget;

    bool lineParsedNow = false;
    // Whether the fast scan may build the fields: it starts on the block's first line in this call
    // and stops for good at the first line it does not take.
    bool fastScan = false;
    FastFields fast;
    for (;;) {
        switch (state.stage_) {
        case Stage::start: {
            std::size_t skip = 0;
            if (afterPost) {
                // Tolerate line ends that old clients send after a POST body.
                if (limit < kStrayLineEndBytes && !ended)
                    return incomplete();
                const std::size_t inspect = std::min(limit, kStrayLineEndBytes);
                while (skip < inspect && (data[skip] == '\r' || data[skip] == '\n'))
                    ++skip;
            }
            state.requestLineStart_ = skip;
            state.scanned_ = skip;
            state.stage_ = Stage::requestLine;
            break;
        }
        case Stage::requestLine: {
            const std::size_t lf = findByte(data, state.scanned_, limit, '\n');
            std::size_t lineEnd = limit;
            std::size_t next = limit;
            if (lf == limit) {
                if (!ended) {
                    state.scanned_ = limit;
                    return incomplete();
                }
                if (limit == state.requestLineStart_) {
                    state.reset();
                    return {ParseStatus::endWithoutReply, 0, RejectKind::badRequest};
                }
                // The bytes received so far are the whole line; the block then fails below.
            } else {
                lineEnd = lineEndBefore(data, state.requestLineStart_, lf);
                next = lf + 1;
            }
            const std::string_view line(data + state.requestLineStart_, lineEnd - state.requestLineStart_);
            if (!parseRequestLine(line, out))
                return rejectAt(state, RejectKind::badRequest, next);
            lineParsedNow = true;
            state.requestLineEnd_ = lineEnd;
            state.blockStart_ = next;
            state.scanned_ = next;
            state.stage_ = Stage::blockStart;
            break;
        }
        case Stage::blockStart:
            if (state.scanned_ >= limit) {
                if (ended)
                    return rejectAt(state, RejectKind::badRequest, limit);
                return incomplete();
            }
            if (isSpaceOrTab(data[state.scanned_]))
                return rejectAt(state, RejectKind::badRequest, state.scanned_ + 1);
            state.lineStart_ = state.scanned_;
            state.colonSeen_ = false;
            state.stage_ = Stage::fieldLine;
            out.fields.clear();
            fastScan = true;
            break;
        case Stage::fieldLine:
        case Stage::continuation: {
            if (fastScan) {
                fastScan = false;
                if (scanFieldLines(data, limit, state, out, fast))
                    return completeRequest(data, state.scanned_, lineParsedNow, &fast, state, out);
                // On from the start of the line that the fast scan left.
            }
            const std::size_t lf = findByte(data, state.scanned_, limit, '\n');
            if (!state.colonSeen_)
                state.colonSeen_ = findByte(data, state.scanned_, lf, ':') < lf;
            if (lf == limit) {
                if (ended)
                    return rejectAt(state, RejectKind::badRequest, limit);
                state.scanned_ = limit;
                return incomplete();
            }
            state.scanned_ = lf + 1;
            if (state.stage_ == Stage::fieldLine && lineEndBefore(data, state.lineStart_, lf) == state.lineStart_) {
                // The empty line: the block is complete.
                return completeRequest(data, lf + 1, lineParsedNow, nullptr, state, out);
            }
            state.stage_ = Stage::afterLine;
            break;
        }
        case Stage::afterLine:
            if (state.scanned_ >= limit) {
                if (ended)
                    return rejectAt(state, RejectKind::badRequest, limit);
                return incomplete();
            }
            if (isSpaceOrTab(data[state.scanned_])) {
                state.stage_ = Stage::continuation;
            } else {
                // The field line is complete: it needs its ":" before the next line begins.
                if (!state.colonSeen_)
                    return rejectAt(state, RejectKind::badRequest, state.scanned_ + 1);
                state.colonSeen_ = false;
                state.stage_ = Stage::fieldLine;
            }
            state.lineStart_ = state.scanned_;
            break;
        }
    }
}

} // namespace greeter::http1
