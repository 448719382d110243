#include "http1/request_parser.h"

#include "http1/char_classes.h"
#include "http1/field_tokens.h"
#include "http1/framing_checks.h"
#include "http1/target_parser.h"
#include "text/byte_scan.h"
#include "text/decimal.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>
#include <optional>
#include <type_traits>

// How a request is read: parseRequest drops stray line ends after a POST and reads the request
// line (parseRequestLine, with parseTarget); scanBlock, the stage machine of the header block,
// finds each line's end and rejects a malformed block as early as its bytes show it, and hands
// the lines to FieldBuilder, the one builder of the fields. Once the block is complete,
// completeRequest runs the framing checks (checkFraming, framing_checks.h),
// within the header read budget, and then validate, beyond it.
namespace greeter::http1 {

// The parser's way into a ParserState.
struct ParserStateAccess {
    using Cursor = ParserState::Cursor;
    static Cursor &cursorOf(ParserState &state) { return state.cursor_; }
};

namespace {

using Cursor = ParserStateAccess::Cursor;
using Stage = Cursor::Stage;

// RFC 9112 2.2: a server SHOULD ignore at least one empty line received before the request line.
// Only after a POST, where old clients send a line end after the body, and only this many bytes.
constexpr std::size_t kStrayLineEndBytes = 4;
constexpr std::uint64_t kMaxVersionNumber = 1000000;
constexpr std::size_t kNone = std::string_view::npos;

ParseResult incomplete() {
    return {ParseStatus::incomplete, RejectKind::badRequest, 0};
}

// The index of the first `byte` in data[from, to), or to.
[[gnu::always_inline]] inline std::size_t findByte(const char *data, std::size_t from, std::size_t to, char byte) {
    return text::scan::findFirst(
        data, from, to, [byte](text::scan::Bytes v) { return text::scan::bitsOf(text::scan::equalTo(v, byte)); });
}

// --- Request line ------------------------------------------------------------------------------

struct Version {
    int major;
    int minor;
};

[[gnu::noinline]] std::optional<Version> parseOtherVersion(std::string_view text);

// RFC 9112 2.3 writes HTTP-version as "HTTP/" DIGIT "." DIGIT. Read more widely here: "HTTP/"
// (upper case), then a major and a minor number split at the first ".", each a decimal integer
// from 0 to kMaxVersionNumber with an optional sign.
std::optional<Version> parseVersion(std::string_view text) {
    if (text == "HTTP/1.1")
        return Version{1, 1};
    if (text == "HTTP/1.0")
        return Version{1, 0};
    return parseOtherVersion(text);
}

// Any version text but the two usual ones, kept out of line so that the line's parse needs fewer
// registers saved.
std::optional<Version> parseOtherVersion(std::string_view text) {
    if (!text.starts_with("HTTP/"))
        return std::nullopt;
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    const auto major = text::parseDecimal(text.substr(5, dot - 5), kMaxVersionNumber, text::DecimalSign::optional);
    const auto minor = text::parseDecimal(text.substr(dot + 1), kMaxVersionNumber, text::DecimalSign::optional);
    if (!major || !minor)
        return std::nullopt;
    return Version{static_cast<int>(*major), static_cast<int>(*minor)};
}

// The first two spaces of data[from, to), kNone where there are fewer; data[0, readable) may be
// read. The usual request line holds both in its first window.
struct Spaces {
    std::size_t first = kNone;
    std::size_t second = kNone;
};
Spaces findTwoSpaces(const char *data, std::size_t from, std::size_t to, std::size_t readable) {
    Spaces found;
    text::scan::forEachWindow(data, from, to, readable, [&found](std::size_t at, text::scan::Bytes v, unsigned fresh) {
        unsigned spaces = text::scan::bitsOf(text::scan::equalTo(v, ' ')) & fresh;
        if (spaces == 0)
            return false;
        if (found.first == kNone) {
            found.first = at + static_cast<std::size_t>(std::countr_zero(spaces));
            spaces &= spaces - 1;
            if (spaces == 0)
                return false;
        }
        found.second = at + static_cast<std::size_t>(std::countr_zero(spaces));
        return true;
    });
    return found;
}

// Request line (RFC 9112 3): method, target and version text split at the first two spaces, each
// checked. Only the space separates; a tab is part of the word it stands in.
// The line is data[start, end), and data[0, readable) may be read.
bool parseRequestLine(const char *data, std::size_t start, std::size_t end, std::size_t readable, Request &out) {
    const auto [first, second] = findTwoSpaces(data, start, end, readable);
    if (second == kNone || first == start)
        return false;
    // The method, one or more token characters (RFC 9110 9.1: method = token).
    std::size_t i = start;
    do
        if (!isTokenChar(data[i]))
            return false;
    while (++i < first);
    out.method = std::string_view(data + start, first - start);
    out.target = std::string_view(data + first + 1, second - first - 1);
    out.versionText = std::string_view(data + second + 1, end - second - 1);
    const std::optional<Version> version = parseVersion(out.versionText);
    if (!version)
        return false;
    out.major = version->major;
    out.minor = version->minor;
    // RFC 9112 3.2.3: CONNECT takes the authority form, host and port; read here as "http://" and
    // the target.
    const bool authorityForm = out.method == "CONNECT" && !out.target.starts_with('/');
    return parseTarget(out.target, readable - (first + 1), authorityForm ? TargetMode::authority : TargetMode::request,
                       out);
}

// --- Field names -------------------------------------------------------------------------------

// What a name is: a token already in canonical form (the usual case), another token, or no token
// (RFC 9110 5.1: field-name = token). Names of the last kind are kept as sent and rejected once
// the framing checks have passed.
enum class NameShape { canonical, token, other };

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

NameShape nameShape(const char *name, std::size_t length) {
    unsigned state = 0;
    for (std::size_t i = 0; i < length; ++i)
        state = kNameStep[state][static_cast<unsigned char>(name[i])];
    return state == 3 ? NameShape::other : state == 2 ? NameShape::token : NameShape::canonical;
}

// The names that later steps look for.
enum class KnownName { none, host, expect, contentLength, transferEncoding };

// Whether name, of the length of `canonical` (a name in canonical form, of letters and "-"), is
// that name: byte for byte, or with ignoreCase (for token names only) once in canonical form,
// i.e. without regard to case. For token bytes against letters and "-", setting the case bit
// (0x20) of both is that comparison: only the other case of a letter meets a letter so, and no
// token byte meets "-". The bytes are compared a word at a time, the last word overlapping the
// one before it.
template <bool ignoreCase, std::size_t N> bool namesAs(std::string_view name, const char (&canonical)[N]) {
    constexpr std::size_t n = N - 1;
    static_assert(n >= 4, "the names compared are four bytes or longer");
    using Word = std::conditional_t<n >= 8, std::uint64_t, std::uint32_t>;
    constexpr Word kCaseBits = ignoreCase ? static_cast<Word>(0x2020202020202020u) : 0;
    assert(name.size() == n);
    Word differ = 0;
    for (std::size_t i = 0; i < n; i += sizeof(Word)) {
        const std::size_t at = i + sizeof(Word) <= n ? i : n - sizeof(Word);
        Word a, b;
        std::memcpy(&a, name.data() + at, sizeof a);
        std::memcpy(&b, canonical + at, sizeof b);
        differ |= (a | kCaseBits) ^ (b | kCaseBits);
    }
    return differ == 0;
}

// Which of the names that matter name is, told by its length first (see namesAs for ignoreCase).
template <bool ignoreCase> [[gnu::always_inline]] inline KnownName knownName(std::string_view name) {
    switch (name.size()) {
    case 4:
        return namesAs<ignoreCase>(name, "Host") ? KnownName::host : KnownName::none;
    case 6:
        return namesAs<ignoreCase>(name, "Expect") ? KnownName::expect : KnownName::none;
    case 14:
        return namesAs<ignoreCase>(name, "Content-Length") ? KnownName::contentLength : KnownName::none;
    case 17:
        return namesAs<ignoreCase>(name, "Transfer-Encoding") ? KnownName::transferEncoding : KnownName::none;
    default:
        return KnownName::none;
    }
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

// --- Lines -------------------------------------------------------------------------------------

// End of the line starting at begin whose LF is at lf: without the LF and one CR before it
// (RFC 9112 2.2: a recipient MAY take a lone LF as a line end and ignore a CR before it).
std::size_t lineEndBefore(const char *data, std::size_t begin, std::size_t lf) {
    return lf > begin && data[lf - 1] == '\r' ? lf - 1 : lf;
}

// What scanLine found from a line's first byte (or where the scan resumed) onward.
struct LineMarks {
    std::size_t lf;      // the line's LF, or the end of the scanned range
    std::size_t colon;   // the first ":" before lf, or kNone
    std::size_t suspect; // the first byte before lf that may need a closer look in a value, or kNone
};

// The bytes that scanLine reports: every byte that may not stand in a field value, and for
// brevity of the test also the tab and bytes of 0x80 or more. The CR and LF are among them.
// Adding 1 moves 0x00-0x1F to 0x01-0x20 and 0x7F-0xFF to the negative bytes (0xFF to 0): one
// signed comparison then finds them all.
[[gnu::always_inline]] inline unsigned suspectMarks(text::scan::Bytes v) {
    return text::scan::bitsOf(_mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(1)), _mm_set1_epi8(0x21)));
}

// Finds the LF that ends the line at from (before to), with the first ":" and the first suspect
// byte before it. Most windows of a field line hold none of those bytes and cost a few
// instructions.
[[gnu::always_inline]] inline LineMarks scanLine(const char *data, std::size_t from, std::size_t to) {
    LineMarks marks{to, kNone, kNone};
    text::scan::forEachWindow(data, from, to, [&marks](std::size_t at, text::scan::Bytes v, unsigned fresh) {
        unsigned suspects = suspectMarks(v) & fresh;
        unsigned colons = text::scan::bitsOf(text::scan::equalTo(v, ':')) & fresh;
        if ((suspects | colons) == 0)
            return false; // the LF is a suspect byte
        const unsigned lfs = text::scan::bitsOf(text::scan::equalTo(v, '\n')) & fresh;
        if (lfs != 0) {
            const unsigned before = (lfs & (0u - lfs)) - 1; // the lanes before the first LF
            suspects &= before;
            colons &= before;
        }
        if (marks.colon == kNone && colons != 0)
            marks.colon = at + static_cast<std::size_t>(std::countr_zero(colons));
        if (marks.suspect == kNone && suspects != 0)
            marks.suspect = at + static_cast<std::size_t>(std::countr_zero(suspects));
        if (lfs == 0)
            return false;
        marks.lf = at + static_cast<std::size_t>(std::countr_zero(lfs));
        return true;
    });
    return marks;
}

// --- Fields ------------------------------------------------------------------------------------

// What later steps need of the fields, gathered while they are built. Names compare in their
// canonical form, which the builder only puts in place once the block is complete.
struct FieldSummary {
    std::size_t hostCount = 0;
    std::string_view host;                  // first Host value
    std::optional<std::string_view> expect; // first Expect value
    FramingFields framing;                  // the Transfer-Encoding and Content-Length lines
    unsigned shapes = 0;                    // bit 1 << NameShape of every name
    bool suspectSeen = false;               // a line held a suspect byte (suspectMarks) before its line end

    bool allNamesTokens() const { return (shapes & (1u << unsigned(NameShape::other))) == 0; }
    bool nonCanonical() const { return (shapes & (1u << unsigned(NameShape::token))) != 0; } // a name to rewrite

    // Every name is made of token characters, and no value holds a byte that may not stand in it:
    // the per-field checks of validate have nothing to find.
    bool clean() const { return allNamesTokens() && !suspectSeen; }

    void note(KnownName name, std::string_view value) {
        switch (name) {
        case KnownName::none:
            break;
        case KnownName::host:
            if (hostCount++ == 0)
                host = value;
            break;
        case KnownName::expect:
            if (!expect)
                expect = value;
            break;
        case KnownName::contentLength:
            if (framing.contentLengths++ == 0)
                framing.firstContentLength = value;
            break;
        case KnownName::transferEncoding:
            if (framing.transferEncodings++ == 0)
                framing.firstTransferEncoding = value;
            break;
        }
    }
};

// How the fields are built while the block is scanned.
enum class BuildMode {
    none, // not at all: the block's first lines were scanned on an earlier call
    // The block may still be incomplete, so its bytes may not change: a continuation line stops
    // the building, and the block is built again once it is complete.
    live,
    rebuild, // the block is complete: continuation lines are joined in place
};

// The one builder of out.fields: the block scan hands it each line of a field line (RFC 9112 5),
// then the end of the field line, and it adds the field: the name is everything before the first
// ":", the value what follows, trimmed of spaces and tabs; a field with an empty name is left out.
// A continuation line (obs-fold, RFC 9112 5.2) is trimmed and joined to the line before it with one
// space, in place: the joined line is never longer than the bytes it came from.
class FieldBuilder {
public:
    FieldBuilder(char *data, Request &out) : data_(data), out_(out) {}

    // Before the block's first line: no field yet. (A builder starts with an empty summary; only
    // a second build of the block has one to empty.)
    void start() { out_.fields.clear(); }
    void restart() {
        summary_ = FieldSummary{};
        start();
    }

    // The first line of a field line, [start, end) without its line end; it never begins with a
    // space or tab.
    [[gnu::always_inline]] void firstLine(std::size_t start, std::size_t end, const LineMarks &marks) {
        start_ = start;
        end_ = end;
        colon_ = marks.colon; // before end when there is one: neither a CR nor a blank
        joined_ = false;
        summary_.suspectSeen |= marks.suspect < end;
    }

    // A continuation line [start, end) of the field line, joined in place.
    void continuationLine(std::size_t start, std::size_t end, const LineMarks &marks) {
        summary_.suspectSeen |= marks.suspect < end;
        if (!joined_) {
            const std::string_view first = trim<isSpaceOrTab>(view(start_, end_));
            end_ = start_ + first.size();
            joined_ = true;
        }
        const std::string_view piece = trim<isSpaceOrTab>(view(start, end));
        // end_ stays before the piece: at least the line end lies between them.
        data_[end_++] = ' ';
        if (colon_ == kNone && marks.colon < end) // then within the piece
            colon_ = end_ + (marks.colon - static_cast<std::size_t>(piece.data() - data_));
        std::memmove(data_ + end_, piece.data(), piece.size());
        end_ += piece.size();
    }

    // The field line is complete; the scan has checked that it holds a ":".
    [[gnu::always_inline]] void endField() {
        assert(colon_ != kNone && "the scan checked the colon");
        if (colon_ == start_)
            return;
        const std::string_view name = view(start_, colon_);
        // A name that matters comes in canonical form as a rule: such a name needs no look at its
        // shape. Another name in canonical form is none of them.
        NameShape shape = NameShape::canonical;
        KnownName known = knownName<false>(name);
        if (known == KnownName::none) {
            shape = nameShape(name.data(), name.size());
            if (shape == NameShape::token)
                known = knownName<true>(name);
        }
        summary_.shapes |= 1u << unsigned(shape);
        // A joined line was trimmed at the end before the join; a blank continuation leaves its
        // space there.
        const std::string_view rest = view(colon_ + 1, end_);
        const std::string_view value = joined_ ? trimStart<isSpaceOrTab>(rest) : trim<isSpaceOrTab>(rest);
        summary_.note(known, value);
        out_.fields.push_back({name, value});
    }

    const FieldSummary &summary() const { return summary_; }

private:
    std::string_view view(std::size_t from, std::size_t to) const { return {data_ + from, to - from}; }

    char *data_;
    Request &out_;
    FieldSummary summary_;
    std::size_t start_ = 0;     // the field line's first byte
    std::size_t end_ = 0;       // its end: of the first line, or once joined, of the joined text
    std::size_t colon_ = kNone; // its first ":"
    bool joined_ = false;       // a continuation line was joined
};

enum class BlockStatus { needMore, malformed, complete };

struct [[nodiscard]] BlockScan {
    BlockStatus status;
    std::size_t end; // malformed: the bytes read when the fault showed; complete: after the empty line
    bool built;      // complete: the builder was handed every line of the block
};

// The stage machine of the header block, from where state stopped up to limit: finds each line's
// end, tells field lines from continuation lines by their first byte, and rejects a field line
// without ":" (RFC 9112 5) as soon as the line after it begins. Hands the lines to builder as
// mode says (see BuildMode). Leaves state where the scan stopped.
template <BuildMode mode>
BlockScan scanBlock(char *data, std::size_t limit, Cursor &state, [[maybe_unused]] FieldBuilder &builder) {
    constexpr bool build = mode != BuildMode::none;
    Stage stage = state.stage;
    bool colonSeen = state.colonSeen;
    std::size_t lineStart = state.lineStart;
    std::size_t scanned = state.scanned;
    const auto stop = [&](BlockStatus status, std::size_t end) {
        state.stage = stage;
        state.colonSeen = colonSeen;
        state.lineStart = lineStart;
        state.scanned = scanned;
        return BlockScan{status, end, build};
    };
    for (;;) {
        if (stage == Stage::afterLine) {
            // The byte after a line end tells whether the field line goes on.
            if (scanned >= limit)
                return stop(BlockStatus::needMore, limit);
            const char next = data[scanned];
            if (isSpaceOrTab(next)) {
                stage = Stage::continuation;
            } else {
                if (!colonSeen)
                    return stop(BlockStatus::malformed, scanned + 1);
                if constexpr (build)
                    builder.endField();
                colonSeen = false;
                stage = Stage::fieldLine;
                // The empty line that ends the block, seen without a scan.
                const std::size_t lf = next == '\r' ? scanned + 1 : scanned;
                if ((next == '\n' || next == '\r') && lf < limit && data[lf] == '\n') {
                    lineStart = scanned;
                    scanned = lf + 1;
                    return stop(BlockStatus::complete, scanned);
                }
            }
            lineStart = scanned;
        }
        const LineMarks marks = scanLine(data, scanned, limit);
        colonSeen |= marks.colon != kNone;
        if (marks.lf == limit) {
            scanned = limit;
            return stop(BlockStatus::needMore, limit);
        }
        scanned = marks.lf + 1;
        const std::size_t lineEnd = lineEndBefore(data, lineStart, marks.lf);
        if (stage == Stage::fieldLine) {
            if (lineEnd == lineStart)
                return stop(BlockStatus::complete, scanned); // the empty line, as the block's first
            if constexpr (build)
                builder.firstLine(lineStart, lineEnd, marks);
        } else if constexpr (mode == BuildMode::rebuild) {
            builder.continuationLine(lineStart, lineEnd, marks);
        } else if constexpr (mode == BuildMode::live) {
            // Joining would change the bytes of a block that may be incomplete: scan on, and build
            // once it is complete.
            stage = Stage::afterLine;
            (void)stop(BlockStatus::needMore, limit);
            return scanBlock<BuildMode::none>(data, limit, state, builder);
        }
        stage = Stage::afterLine;
    }
}

// --- Checks once the block is complete ---------------------------------------------------------

// Whether value holds a byte that may not stand in a field value (RFC 9110 5.5): a control byte
// other than the tab.
bool hasForbiddenByte(std::string_view value) {
    for (std::size_t at = findControl(value); at != std::string_view::npos; at = findControl(value, at + 1))
        if (value[at] != '\t')
            return true;
    return false;
}

// Field names (RFC 9110 5.1: a token; RFC 9112 5.1: no space before the colon) and values, one
// field after the other. namesChecked: every name is known to be a token.
[[nodiscard, gnu::noinline]] std::optional<RejectKind> checkEachField(const std::vector<HeaderField> &fields,
                                                                      bool namesChecked) {
    for (const HeaderField &f : fields) {
        if (!namesChecked && !isToken(f.name))
            return RejectKind::invalidHeaderName;
        if (hasForbiddenByte(f.value))
            return RejectKind::invalidHeaderValue;
    }
    return std::nullopt;
}

// Whether every byte of data[from, to) may stand in a Host value (RFC 9110 7.2: isHostFieldChar).
// All of data[0, to) may be read, so that a short value takes one window. The bytes of the usual
// values (letters, digits, ".", ":", "-") are told apart with fewer tests than the others.
bool isHostFieldValue(const char *data, std::size_t from, std::size_t to) {
    using namespace text::scan;
    const bool stopped = forEachWindow(data, from, to, [](std::size_t, Bytes v, unsigned fresh) {
        const Bytes letters = within(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
        const Bytes usual = _mm_or_si128(letters, _mm_or_si128(within(v, '0', ';'), within(v, '$', '.')));
        const unsigned unusual = ~bitsOf(usual) & fresh;
        if (unusual == 0)
            return false;
        const auto is = [v](char c) { return equalTo(v, c); };
        const Bytes marks = _mm_or_si128(_mm_or_si128(is('!'), is('=')), _mm_or_si128(is('['), is(']')));
        return (unusual & ~bitsOf(_mm_or_si128(marks, _mm_or_si128(is('_'), is('~'))))) != 0;
    });
    return !stopped;
}

// Version support, Host, field names and values, Expect; the budget no longer applies.
// data: the bytes the views of out and summary point into.
[[nodiscard]] std::optional<RejectKind> validate(const char *data, Request &out, const FieldSummary &summary) {
    // RFC 9113 3.4: the HTTP/2 connection preface reads as this request line.
    const bool preface = out.major == 2 && out.minor == 0 && out.method == "PRI" && out.target == "*";
    if (out.major != 1 && !preface)
        return RejectKind::unsupportedVersion;

    // RFC 9112 3.2: a 400 for an HTTP/1.1 request without Host, and for any request with more
    // than one Host line or an invalid Host value.
    const std::size_t hostCount = summary.hostCount;
    const std::string_view hostValue = summary.host;
    const auto strictPreface = [&out] {
        return out.method == "PRI" && out.versionText == "HTTP/2.0" && out.path == "*" && out.fields.empty();
    };
    if (hostCount == 0 && out.atLeast11() && out.method != "CONNECT" && !strictPreface())
        return RejectKind::missingHost;
    if (hostCount > 1)
        return RejectKind::tooManyHosts;
    if (hostCount == 1) {
        const auto hostAt = static_cast<std::size_t>(hostValue.data() - data);
        if (!isHostFieldValue(data, hostAt, hostAt + hostValue.size()))
            return RejectKind::malformedHost;
    }

    if (!summary.clean())
        if (const std::optional<RejectKind> rejection = checkEachField(out.fields, summary.allNamesTokens()))
            return rejection;

    // RFC 9112 3.2.2: with a target in absolute form, its authority is the host, not the field.
    out.host = out.hasAuthority ? out.targetHost : hostValue;

    // RFC 9110 10.1.1: an expectation other than 100-continue gets 417 (Expectation Failed).
    out.expect = ExpectKind::none;
    if (const std::optional<std::string_view> &expect = summary.expect) {
        if (namesToken(*expect, "100-continue"))
            out.expect = ExpectKind::continue100;
        else if (!expect->empty())
            out.expect = ExpectKind::unsupported;
    }
    return std::nullopt;
}

// Rewrites the token names among fields in place, which are views into data; the other names
// stay as sent. allTokens: every name is a token.
[[gnu::noinline]] void putNamesInCanonicalForm(char *data, const std::vector<HeaderField> &fields, bool allTokens) {
    // Rewriting a name already in canonical form keeps it.
    for (const HeaderField &f : fields) {
        if (!allTokens && !isToken(f.name))
            continue;
        const auto at = f.name.data() - data; // the name's bytes, written through data
        rewriteCanonical(data + at, f.name.size());
    }
}

// Builds the fields of the complete header block that starts at blockStart, by the same scan.
[[gnu::noinline]] void rebuildFields(char *data, std::size_t limit, std::size_t blockStart, FieldBuilder &builder) {
    Cursor cursor;
    cursor.stage = Stage::fieldLine;
    cursor.lineStart = blockStart;
    cursor.scanned = blockStart;
    builder.restart();
    const BlockScan rebuilt = scanBlock<BuildMode::rebuild>(data, limit, cursor, builder);
    assert(rebuilt.status == BlockStatus::complete);
    (void)rebuilt;
}

// A failure of the line or header block once `needed` bytes had been read; with the whole budget
// read it becomes the 431.
ParseResult rejectAt(Cursor &state, RejectKind kind, std::size_t needed) {
    state = Cursor{};
    if (needed >= kHeaderReadBudget)
        kind = RejectKind::headerTooLarge;
    return ParseResult{ParseStatus::rejected, kind, 0};
}

// The checks after the header block [state.blockStart, scan.end) is complete; limit: the bytes
// of data that may be read.
ParseResult completeRequest(char *data, std::size_t limit, const BlockScan &scan, bool lineParsedNow,
                            FieldBuilder &builder, Cursor &state, Request &out) {
    if (!lineParsedNow) {
        // Validated on an earlier call; the views must point into this buffer.
        const bool ok = parseRequestLine(data, state.requestLineStart, state.requestLineEnd, limit, out);
        assert(ok && "the request line was valid before");
        (void)ok;
    }
    const std::size_t blockEnd = scan.end;
    if (!scan.built) // the scan of the complete block again, now building
        rebuildFields(data, limit, state.blockStart, builder);
    const FieldSummary &summary = builder.summary();
    if (summary.nonCanonical())
        putNamesInCanonicalForm(data, out.fields, summary.allNamesTokens());

    out.body = {};
    out.ambiguousFraming = false;
    if (const std::optional<RejectKind> rejection = checkFraming(out, summary.framing))
        return rejectAt(state, *rejection, blockEnd);
    if (const std::optional<RejectKind> rejection = validate(data, out, summary)) {
        state = Cursor{};
        return {ParseStatus::rejected, *rejection, 0};
    }
    state = Cursor{};
    return {ParseStatus::complete, RejectKind::badRequest, blockEnd};
}

} // namespace

ParseResult parseRequest(std::span<char> input, bool inputEnded, bool afterPost, ParserState &parser, Request &out) {
    Cursor &state = ParserStateAccess::cursorOf(parser);
    assert(input.size() >= state.scanned && "the bytes of an earlier call must still be there");
    char *const data = input.data();
    const std::size_t limit = std::min(input.size(), kHeaderReadBudget);
    // With the budget spent, the input counts as ended there.
    const bool ended = inputEnded || input.size() >= kHeaderReadBudget;

    bool lineParsedNow = false;
    // The fields are built while the block is scanned when its first line is scanned in this call
    // (the usual case: the whole block arrives at once); otherwise once it is complete.
    bool live = false;
    FieldBuilder builder(data, out);
    // The stages follow one another: each case goes on into the next once its part is done.
    switch (state.stage) {
    case Stage::start: {
        std::size_t skip = 0;
        if (afterPost) {
            if (limit < kStrayLineEndBytes && !ended)
                return incomplete();
            const std::size_t inspect = std::min(limit, kStrayLineEndBytes);
            while (skip < inspect && (data[skip] == '\r' || data[skip] == '\n'))
                ++skip;
        }
        state.requestLineStart = skip;
        state.scanned = skip;
        state.stage = Stage::requestLine;
        [[fallthrough]];
    }
    case Stage::requestLine: {
        const std::size_t lf = findByte(data, state.scanned, limit, '\n');
        std::size_t lineEnd = limit;
        std::size_t next = limit;
        if (lf == limit) {
            if (!ended) {
                state.scanned = limit;
                return incomplete();
            }
            if (limit == state.requestLineStart) {
                state = Cursor{};
                return {ParseStatus::endWithoutReply, RejectKind::badRequest, 0};
            }
            // The bytes received so far are the whole line; the block then fails below.
        } else {
            lineEnd = lineEndBefore(data, state.requestLineStart, lf);
            next = lf + 1;
        }
        if (!parseRequestLine(data, state.requestLineStart, lineEnd, limit, out))
            return rejectAt(state, RejectKind::badRequest, next);
        lineParsedNow = true;
        state.requestLineEnd = lineEnd;
        state.blockStart = next;
        state.scanned = next;
        state.stage = Stage::blockStart;
        [[fallthrough]];
    }
    case Stage::blockStart:
        if (state.scanned >= limit) {
            if (ended)
                return rejectAt(state, RejectKind::badRequest, limit);
            return incomplete();
        }
        // RFC 9112 2.2: white space between the request line and the first field line is
        // rejected.
        if (isSpaceOrTab(data[state.scanned]))
            return rejectAt(state, RejectKind::badRequest, state.scanned + 1);
        state.lineStart = state.scanned;
        state.colonSeen = false;
        state.stage = Stage::fieldLine;
        builder.start();
        live = true;
        [[fallthrough]];
    case Stage::fieldLine:
    case Stage::continuation:
    case Stage::afterLine: {
        const BlockScan scan = live ? scanBlock<BuildMode::live>(data, limit, state, builder)
                                    : scanBlock<BuildMode::none>(data, limit, state, builder);
        switch (scan.status) {
        case BlockStatus::needMore:
            if (ended)
                return rejectAt(state, RejectKind::badRequest, limit);
            return incomplete();
        case BlockStatus::malformed:
            return rejectAt(state, RejectKind::badRequest, scan.end);
        case BlockStatus::complete:
            return completeRequest(data, limit, scan, lineParsedNow, builder, state, out);
        }
        break;
    }
    }
    assert(false && "every stage returns");
    return incomplete();
}

} // namespace greeter::http1
