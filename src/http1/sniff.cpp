#include "http1/sniff.h"

#include "text/byte_scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstdint>

namespace greeter::http1 {
namespace {

using namespace std::string_view_literals;

enum class SignatureKind {
    masked,  // (byte & mask) == pattern for each pattern byte, from the start of the sample
    xml,     // masked, after a leading run of whitespace
    htmlTag, // masked after leading whitespace, then a tag-terminating byte (space or ">")
    mp4,     // an ISO media "ftyp" box naming an mp4 brand
    webm,    // an EBML header whose DocType is "webm"
    text,    // no binary byte in the examined bytes
};

struct Signature {
    SignatureKind kind;
    std::string_view pattern;
    std::string_view mask; // as long as the pattern; 0xDF folds ASCII case, 0x00 skips a byte
    std::string_view type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// Order matters: the first match wins, and plain text comes last because most of the
// signatures above it are also free of binary bytes.
constexpr std::array kSignatures{
    Signature{SignatureKind::htmlTag, "<!DOCTYPE HTML"sv, "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"sv,
              kHtml},
    Signature{SignatureKind::htmlTag, "<HTML"sv, "\xFF\xDF\xDF\xDF\xDF"sv, kHtml},
    Signature{SignatureKind::htmlTag, "<HEAD"sv, "\xFF\xDF\xDF\xDF\xDF"sv, kHtml},
    Signature{SignatureKind::htmlTag, "<SCRIPT"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, kHtml},
    Signature{SignatureKind::htmlTag, "<IFRAME"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, kHtml},
    Signature{SignatureKind::htmlTag, "<H1"sv, "\xFF\xDF\xFF"sv, kHtml},
    Signature{SignatureKind::htmlTag, "<DIV"sv, "\xFF\xDF\xDF\xDF"sv, kHtml},
    Signature{SignatureKind::htmlTag, "<FONT"sv, "\xFF\xDF\xDF\xDF\xDF"sv, kHtml},
    Signature{SignatureKind::htmlTag, "<TABLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, kHtml},
    Signature{SignatureKind::htmlTag, "<A"sv, "\xFF\xDF"sv, kHtml},
    Signature{SignatureKind::htmlTag, "<STYLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, kHtml},
    Signature{SignatureKind::htmlTag, "<TITLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, kHtml},
    Signature{SignatureKind::htmlTag, "<B"sv, "\xFF\xDF"sv, kHtml},
    Signature{SignatureKind::htmlTag, "<BODY"sv, "\xFF\xDF\xDF\xDF\xDF"sv, kHtml},
    Signature{SignatureKind::htmlTag, "<BR"sv, "\xFF\xDF\xDF"sv, kHtml},
    Signature{SignatureKind::htmlTag, "<P"sv, "\xFF\xDF"sv, kHtml},
    Signature{SignatureKind::htmlTag, "<!--"sv, "\xFF\xFF\xFF\xFF"sv, kHtml},
    Signature{SignatureKind::xml, "<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "text/xml; charset=utf-8"},
    Signature{SignatureKind::masked, "%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"},
    Signature{SignatureKind::masked, "%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv,
              "application/postscript"},

    // Byte-order marks.
    Signature{SignatureKind::masked, "\xFE\xFF"sv, "\xFF\xFF"sv, "text/plain; charset=utf-16be"},
    Signature{SignatureKind::masked, "\xFF\xFE"sv, "\xFF\xFF"sv, "text/plain; charset=utf-16le"},
    Signature{SignatureKind::masked, "\xEF\xBB\xBF"sv, "\xFF\xFF\xFF"sv, "text/plain; charset=utf-8"},

    // Images.
    Signature{SignatureKind::masked, "\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    Signature{SignatureKind::masked, "\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    Signature{SignatureKind::masked, "BM"sv, "\xFF\xFF"sv, "image/bmp"},
    Signature{SignatureKind::masked, "GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    Signature{SignatureKind::masked, "GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    Signature{SignatureKind::masked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    Signature{SignatureKind::masked, "\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    Signature{SignatureKind::masked, "\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},

    // Audio and video. A hex escape swallows every hex digit after it, hence the split literals.
    Signature{SignatureKind::masked,
              "FORM\x00\x00\x00\x00"
              "AIFF"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    Signature{SignatureKind::masked, "ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    Signature{SignatureKind::masked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    Signature{SignatureKind::masked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    Signature{SignatureKind::masked,
              "RIFF\x00\x00\x00\x00"
              "AVI "sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    Signature{SignatureKind::masked, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
              "audio/wave"},
    Signature{SignatureKind::mp4, ""sv, ""sv, "video/mp4"},
    Signature{SignatureKind::webm, ""sv, ""sv, "video/webm"},
    // An MPEG audio Layer III frame without an ID3 tag: 11 sync bits, then layer bits 01.
    Signature{SignatureKind::masked, "\xFF\xE2"sv, "\xFF\xE6"sv, "audio/mpeg"},

    // Fonts. Embedded OpenType carries its magic "LP" at offsets 34 and 35.
    Signature{SignatureKind::masked,
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
              "application/vnd.ms-fontobject"},
    Signature{SignatureKind::masked, "\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, "font/ttf"},
    Signature{SignatureKind::masked, "OTTO"sv, "\xFF\xFF\xFF\xFF"sv, "font/otf"},
    Signature{SignatureKind::masked, "ttcf"sv, "\xFF\xFF\xFF\xFF"sv, "font/collection"},
    Signature{SignatureKind::masked, "wOFF"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff"},
    Signature{SignatureKind::masked, "wOF2"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff2"},

    // Archives.
    Signature{SignatureKind::masked, "\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"},
    Signature{SignatureKind::masked, "PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"},
    Signature{SignatureKind::masked, "Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv,
              "application/x-rar-compressed"},
    Signature{SignatureKind::masked, "7z\xBC\xAF\x27\x1C"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv,
              "application/x-7z-compressed"},

    Signature{SignatureKind::masked,
              "\x00"
              "asm"sv,
              "\xFF\xFF\xFF\xFF"sv, "application/wasm"},

    Signature{SignatureKind::text, ""sv, ""sv, "text/plain; charset=utf-8"},
};

// A row whose pattern has a bit outside its mask, or whose mask is shorter or longer than its
// pattern, could never match: catch that at compile time.
constexpr bool signaturesAreWellFormed() {
    for (const Signature &s : kSignatures) {
        if (s.pattern.size() != s.mask.size())
            return false;
        for (std::size_t i = 0; i < s.pattern.size(); ++i)
            if ((s.pattern[i] & s.mask[i]) != s.pattern[i])
                return false;
    }
    return true;
}
static_assert(signaturesAreWellFormed());
static_assert(std::all_of(kSignatures.begin(), kSignatures.end(),
                          [](const Signature &s) { return s.type.size() <= kLongestSniffedType; }));
static_assert(std::string_view("application/octet-stream").size() <= kLongestSniffedType);
static_assert(kSignatures.size() == 52);

constexpr unsigned char byteAt(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
}

constexpr bool isWhitespace(unsigned char b) {
    return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// Where the pattern begins, or npos when it does not match at start.
std::size_t matchMaskedAt(std::string_view data, std::size_t start, const Signature &s) {
    if (data.size() - start < s.pattern.size())
        return std::string_view::npos;
    for (std::size_t i = 0; i < s.pattern.size(); ++i)
        if ((byteAt(data, start + i) & byteAt(s.mask, i)) != byteAt(s.pattern, i))
            return std::string_view::npos;
    return start;
}

std::size_t skipWhitespace(std::string_view data) {
    std::size_t i = 0;
    while (i < data.size() && isWhitespace(byteAt(data, i)))
        ++i;
    return i;
}

bool matchesHtmlTag(std::string_view data, const Signature &s) {
    const std::size_t start = matchMaskedAt(data, skipWhitespace(data), s);
    if (start == std::string_view::npos)
        return false;
    const std::size_t end = start + s.pattern.size();
    return end < data.size() && (data[end] == ' ' || data[end] == '>');
}

std::uint32_t readBigEndian32(std::string_view data, std::size_t at) {
    return static_cast<std::uint32_t>(byteAt(data, at)) << 24 | static_cast<std::uint32_t>(byteAt(data, at + 1)) << 16 |
           static_cast<std::uint32_t>(byteAt(data, at + 2)) << 8 | static_cast<std::uint32_t>(byteAt(data, at + 3));
}

// An "ftyp" box that fits in the examined bytes and names the brand "mp4" as its major brand or
// among its compatible brands.
bool matchesMp4(std::string_view data) {
    if (data.size() < 12)
        return false;
    const std::uint32_t boxSize = readBigEndian32(data, 0);
    if (boxSize > data.size() || boxSize % 4 != 0 || data.substr(4, 4) != "ftyp")
        return false;
    if (data.substr(8, 3) == "mp4")
        return true;
    for (std::size_t at = 16; at < boxSize; at += 4) // compatible brands, after the minor version
        if (data.substr(at, 3) == "mp4")
            return true;
    return false;
}

// An EBML header whose DocType element (ID 0x42 0x82, within the first 38 bytes) says "webm".
bool matchesWebm(std::string_view data) {
    if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3")
        return false;
    for (std::size_t at = 4; at + 2 < data.size() && at < 38; ++at) {
        if (data[at] != '\x42' || data[at + 1] != '\x82')
            continue;
        // The element size is a variable-length integer: its first byte's leading zero bits
        // give the count of bytes that follow it.
        const std::size_t sizeAt = at + 2;
        std::size_t sizeBytes = 1;
        for (unsigned bit = 0x80; sizeBytes < 8 && (byteAt(data, sizeAt) & bit) == 0; bit >>= 1)
            ++sizeBytes;
        const std::size_t nameAt = sizeAt + sizeBytes;
        return nameAt + 4 <= data.size() && data.substr(nameAt, 4) == "webm";
    }
    return false;
}

bool isBinary(unsigned char b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Whether the lanes fresh of v, the sixteen bytes at data + at, hold a binary byte: every binary
// byte is below 0x20, so a window without such a byte holds none, and each byte below 0x20 that
// one holds is looked at alone.
[[gnu::always_inline]] inline bool windowHoldsBinary(const char *data, std::size_t at, text::scan::Bytes v,
                                                     unsigned fresh) {
    for (unsigned controls = text::scan::bitsOf(text::scan::below(v, 0x20)) & fresh; controls != 0;
         controls &= controls - 1)
        if (isBinary(static_cast<unsigned char>(data[at + static_cast<std::size_t>(std::countr_zero(controls))])))
            return true;
    return false;
}

// No binary byte in data, sixteen bytes at a time. data[0, readable) may be read (readable >=
// data.size()): the scan then takes a short sample in one plain load, its lanes past the end left
// out. Inlined: every greeting takes this test.
[[gnu::always_inline]] inline bool matchesText(std::string_view data, std::size_t readable) {
    const char *bytes = data.data();
    return !text::scan::forEachWindow(bytes, 0, data.size(), readable,
                                      [bytes](std::size_t at, text::scan::Bytes v, unsigned fresh) {
                                          return windowHoldsBinary(bytes, at, v, fresh);
                                      });
}
bool matchesText(std::string_view data) {
    return matchesText(data, data.size());
}

bool matches(const Signature &s, std::string_view data) {
    switch (s.kind) {
    case SignatureKind::masked:
        return matchMaskedAt(data, 0, s) != std::string_view::npos;
    case SignatureKind::xml:
        return matchMaskedAt(data, skipWhitespace(data), s) != std::string_view::npos;
    case SignatureKind::htmlTag:
        return matchesHtmlTag(data, s);
    case SignatureKind::mp4:
        return matchesMp4(data);
    case SignatureKind::webm:
        return matchesWebm(data);
    case SignatureKind::text:
        return matchesText(data);
    }
    return false;
}

// Whether a row can only match a sample whose first byte it accepts. The HTML and XML rows need
// "<" after leading whitespace instead, which sniffContentType checks on its own.
constexpr bool testsFirstByte(const Signature &s) {
    switch (s.kind) {
    case SignatureKind::masked:
        return s.mask[0] != '\0';
    case SignatureKind::webm:
        return true;
    case SignatureKind::xml:
    case SignatureKind::htmlTag:
    case SignatureKind::mp4:
    case SignatureKind::text:
        return false;
    }
    return false;
}

constexpr bool looksElsewhere(const Signature &s) {
    return !testsFirstByte(s) && s.kind != SignatureKind::xml && s.kind != SignatureKind::htmlTag;
}

// The first bytes that some first-byte row accepts.
constexpr std::array<bool, 256> kFirstBytes = [] {
    std::array<bool, 256> accepted{};
    for (const Signature &s : kSignatures) {
        if (s.kind == SignatureKind::webm)
            accepted[0x1A] = true;
        if (s.kind != SignatureKind::masked || !testsFirstByte(s))
            continue;
        const auto mask = static_cast<unsigned char>(s.mask[0]);
        const auto pattern = static_cast<unsigned char>(s.pattern[0]);
        for (unsigned b = 0; b < 256; ++b)
            if ((b & mask) == pattern)
                accepted[b] = true;
    }
    return accepted;
}();

// The rows that test neither the first byte nor markup (mp4, the font with "LP" at 34, plain
// text), in table order. sniffContentType tries them by name, so their kinds and order are
// checked here against the table.
constexpr std::size_t kRowsAnyFirstByteCount = [] {
    std::size_t n = 0;
    for (const Signature &s : kSignatures)
        n += looksElsewhere(s) ? 1 : 0;
    return n;
}();
constexpr std::array<std::size_t, kRowsAnyFirstByteCount> kRowsAnyFirstByte = [] {
    std::array<std::size_t, kRowsAnyFirstByteCount> rows{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < kSignatures.size(); ++i)
        if (looksElsewhere(kSignatures[i]))
            rows[n++] = i;
    return rows;
}();
static_assert(kRowsAnyFirstByteCount == 3);
constexpr const Signature &kMp4Row = kSignatures[kRowsAnyFirstByte[0]];
constexpr const Signature &kFontRow = kSignatures[kRowsAnyFirstByte[1]];
constexpr const Signature &kTextRow = kSignatures[kRowsAnyFirstByte[2]];
static_assert(kMp4Row.kind == SignatureKind::mp4 && kFontRow.kind == SignatureKind::masked &&
              kTextRow.kind == SignatureKind::text && kRowsAnyFirstByte[2] == kSignatures.size() - 1);

// The font row tests only its last two bytes (the mask of the others is 0, which every byte
// passes), so only those are compared.
constexpr std::size_t kFontFirstTested = [] {
    std::size_t i = 0;
    while (kFontRow.mask[i] == '\0')
        ++i;
    return i;
}();
static_assert(kFontFirstTested == 34 && kFontRow.pattern.size() == 36);

bool matchesFont(std::string_view data) {
    if (data.size() < kFontRow.pattern.size())
        return false;
    for (std::size_t i = kFontFirstTested; i < kFontRow.pattern.size(); ++i)
        if ((byteAt(data, i) & byteAt(kFontRow.mask, i)) != byteAt(kFontRow.pattern, i))
            return false;
    return true;
}

// First bytes after which only the font and the text rows can match: no first-byte row accepts
// them; they are neither whitespace nor "<", so no markup row matches; and they are not 0, which
// an mp4 box size must begin with to fit in the examined bytes.
static_assert(kSniffBytes < (std::size_t{1} << 24));
constexpr std::array<bool, 256> kOnlyFontOrText = [] {
    std::array<bool, 256> only{};
    for (unsigned b = 0; b < 256; ++b)
        only[b] = !kFirstBytes[b] && !isWhitespace(static_cast<unsigned char>(b)) && b != '<' && b != 0;
    return only;
}();

// Every row in table order, for a sample that the shortcut below does not settle. Out of line, so
// that the shortcut runs without saving registers for it.
[[gnu::noinline]] std::string_view sniffByTable(std::string_view examined) {
    for (const Signature &s : kSignatures)
        if (matches(s, examined))
            return s.type;
    return "application/octet-stream";
}

} // namespace

std::string_view sniffContentTypeByTable(std::string_view sample) {
    return sniffByTable(sample.substr(0, kSniffBytes));
}

std::string_view sniffContentType(std::string_view sample, std::size_t readable) {
    assert(readable >= sample.size() && "the sample is readable");
    const std::string_view examined = sample.substr(0, kSniffBytes);
    if (examined.empty() || !kOnlyFontOrText[byteAt(examined, 0)])
        return sniffByTable(examined);
    // Every greeting gets here: "H" starts no signature. The two rows left, in table order.
    if (matchesFont(examined))
        return kFontRow.type;
    if (matchesText(examined, readable))
        return kTextRow.type;
    return "application/octet-stream";
}

} // namespace greeter::http1
