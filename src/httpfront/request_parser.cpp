#include "httpfront/request_parser.h"

#include "httpfront/connection_tokens.h"
#include "httpfront/http_chars.h"
#include "httpfront/target_parser.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <limits>

namespace greeter::httpfront {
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

// Puts a name made of token characters into canonical form in place: upper case for the first
// character and each one after a "-", lower case for the others. Other names stay as sent.
// Returns whether the name is made of token characters. One pass for a name already in
// canonical form, the usual case.
bool canonicalizeName(char *name, std::size_t length) {
    unsigned state = 0;
    for (std::size_t i = 0; i < length; ++i)
        state = kNameStep[state][static_cast<unsigned char>(name[i])];
    if (state == 3)
        return false;
    if (state != 2)
        return true; // already canonical, the usual case
    bool upper = true;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = name[i];
        name[i] = upper ? toUpperAscii(c) : toLowerAscii(c);
        upper = c == '-';
    }
    return true;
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
            allTokens = canonicalizeName(data + pos, colon - pos) && allTokens;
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

// Transfer-Encoding, Content-Length and Trailer. Fills out.body.
bool checkFraming(Request &out, RejectKind &rejection) {
    rejection = RejectKind::badRequest;
    out.body = {};
    out.ambiguousFraming = false;
    bool chunked = false;

    // Below 1.1 the field is ignored, except at 0.0, which counts as 1.1 here.
    const bool codingsApply = out.atLeast11() || (out.major == 0 && out.minor == 0);
    if (!codingsApply) {
        // Ignored here, but a proxy in front may have framed the body by it: the connection is
        // not reused after this request.
        out.ambiguousFraming = out.firstValue("Transfer-Encoding").has_value();
        eraseFields(out, "Transfer-Encoding");
    } else if (const auto codings = out.firstValue("Transfer-Encoding")) {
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
        if (chunkedCount == 1) {
            chunked = true;
            // Both framings at once: whoever read the other one sees a different body end.
            out.ambiguousFraming = out.firstValue("Content-Length").has_value();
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
// allNamesTokens: what buildFields found (removing fields since then cannot change it).
bool validate(Request &out, bool allNamesTokens, RejectKind &rejection) {
    const bool preface = out.method == "PRI" && out.target == "*" && out.major == 2 && out.minor == 0;
    if (out.major != 1 && !preface) {
        rejection = RejectKind::unsupportedVersion;
        return false;
    }

    std::size_t hostCount = 0;
    std::string_view hostValue;
    for (const HeaderField &f : out.fields) {
        if (f.name == "Host") {
            if (hostCount++ == 0)
                hostValue = f.value;
        }
    }
    const bool strictPreface =
        out.method == "PRI" && out.versionText == "HTTP/2.0" && out.path == "*" && out.fields.empty();
    if (out.atLeast11() && hostCount == 0 && out.method != "CONNECT" && !strictPreface) {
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

    for (const HeaderField &f : out.fields) {
        if (!allNamesTokens && !isToken(f.name)) {
            rejection = RejectKind::invalidHeaderName;
            return false;
        }
        if (hasForbiddenByte(f.value)) {
            rejection = RejectKind::invalidHeaderValue;
            return false;
        }
    }

    out.host = out.hasAuthority ? out.targetHost : hostValue;

    out.expect = ExpectKind::none;
    if (const auto expect = out.firstValue("Expect")) {
        if (namesToken(*expect, "100-continue"))
            out.expect = ExpectKind::continue100;
        else if (!expect->empty())
            out.expect = ExpectKind::unsupported;
    }
    return true;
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

    // A failure of the line or header block once `needed` bytes had been read; with the whole
    // budget read it becomes the 431.
    const auto reject = [&state](RejectKind kind, std::size_t needed) {
        state.reset();
        if (needed >= kHeaderReadBudget)
            kind = RejectKind::headerTooLarge;
        return ParseResult{ParseStatus::rejected, 0, kind};
    };

    bool lineParsedNow = false;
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
                return reject(RejectKind::badRequest, next);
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
                    return reject(RejectKind::badRequest, limit);
                return incomplete();
            }
            if (isSpaceOrTab(data[state.scanned_]))
                return reject(RejectKind::badRequest, state.scanned_ + 1);
            state.lineStart_ = state.scanned_;
            state.colonSeen_ = false;
            state.stage_ = Stage::fieldLine;
            break;
        case Stage::fieldLine:
        case Stage::continuation: {
            const std::size_t lf = findByte(data, state.scanned_, limit, '\n');
            if (!state.colonSeen_)
                state.colonSeen_ = findByte(data, state.scanned_, lf, ':') < lf;
            if (lf == limit) {
                if (ended)
                    return reject(RejectKind::badRequest, limit);
                state.scanned_ = limit;
                return incomplete();
            }
            state.scanned_ = lf + 1;
            if (state.stage_ == Stage::fieldLine && lineEndBefore(data, state.lineStart_, lf) == state.lineStart_) {
                // The empty line: the block is complete.
                const std::size_t blockEnd = lf + 1;
                if (!lineParsedNow) {
                    // Validated on an earlier call; the views must point into this buffer.
                    const bool ok = parseRequestLine(std::string_view(data + state.requestLineStart_,
                                                                      state.requestLineEnd_ - state.requestLineStart_),
                                                     out);
                    assert(ok && "the request line was valid before");
                    (void)ok;
                }
                const bool allNamesTokens = buildFields(data, state.blockStart_, blockEnd, out);
                RejectKind rejection = RejectKind::badRequest;
                if (!checkFraming(out, rejection))
                    return reject(rejection, blockEnd);
                if (!validate(out, allNamesTokens, rejection)) {
                    state.reset();
                    return {ParseStatus::rejected, 0, rejection};
                }
                state.reset();
                return {ParseStatus::complete, blockEnd, RejectKind::badRequest};
            }
            state.stage_ = Stage::afterLine;
            break;
        }
        case Stage::afterLine:
            if (state.scanned_ >= limit) {
                if (ended)
                    return reject(RejectKind::badRequest, limit);
                return incomplete();
            }
            if (isSpaceOrTab(data[state.scanned_])) {
                state.stage_ = Stage::continuation;
            } else {
                // The field line is complete: it needs its ":" before the next line begins.
                if (!state.colonSeen_)
                    return reject(RejectKind::badRequest, state.scanned_ + 1);
                state.colonSeen_ = false;
                state.stage_ = Stage::fieldLine;
            }
            state.lineStart_ = state.scanned_;
            break;
        }
    }
}

} // namespace greeter::httpfront
