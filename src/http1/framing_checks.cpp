#include "http1/framing_checks.h"

#include "http1/char_classes.h"
#include "http1/field_tokens.h"
#include "text/decimal.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

namespace greeter::http1 {
namespace {

void eraseFields(Request &out, std::string_view name) {
    std::erase_if(out.fields, [name](const HeaderField &f) { return f.name == name; });
}

// Transfer-Encoding (RFC 9112 6.1). Sets out.body to chunked when the codings end in chunked,
// dropping every Content-Length field then (RFC 9112 6.3: Transfer-Encoding overrides it).
std::optional<RejectKind> checkTransferCoding(Request &out) {
    // Below 1.1 the field is ignored (RFC 9112 6.1: a server MUST NOT assume an HTTP/1.0
    // recipient handles it), except at 0.0: that version is what a message without one reads as,
    // and the framing of such a message is read by the rules of HTTP/1.1, the version this service
    // speaks. A 0.0 request is refused later anyway (unsupported protocol version); here it only
    // decides which framing fault comes first.
    const bool codingsApply = out.atLeast11() || (out.major == 0 && out.minor == 0);
    if (!codingsApply) {
        // Ignored here, but a proxy in front may have framed the body by it (RFC 9112 6.1: such a
        // message's framing is faulty): the connection is not reused after this request.
        out.ambiguousFraming = out.firstValue("Transfer-Encoding").has_value();
        eraseFields(out, "Transfer-Encoding");
        return std::nullopt;
    }
    const auto codings = out.firstValue("Transfer-Encoding");
    if (!codings)
        return std::nullopt;
    // A peer that follows RFC 9112 6.1 frames by the final coding of all the field lines
    // together: unless there is one line, it reads as chunked here and its last coding is chunked
    // ("chunked, identity" stops the scan at identity), that peer may see the body end elsewhere
    // (RFC 9112 6.3), so the connection is not reused after this request.
    const bool severalLines = std::count_if(out.fields.begin(), out.fields.end(),
                                            [](const HeaderField &f) { return f.name == "Transfer-Encoding"; }) > 1;
    const std::size_t lastComma = codings->rfind(',');
    const bool endsInChunked = equalsIgnoreCase(
        trim<isWhiteSpace>(lastComma == std::string_view::npos ? *codings : codings->substr(lastComma + 1)), "chunked");
    int chunkedCount = 0;
    bool unsupported = false;
    forEachListElement<isWhiteSpace>(*codings, [&](std::string_view coding) {
        if (equalsIgnoreCase(coding, "identity"))
            return false;
        unsupported = !equalsIgnoreCase(coding, "chunked");
        chunkedCount += unsupported ? 0 : 1;
        return !unsupported;
    });
    // RFC 9112 6.1: a coding the server does not understand SHOULD get 501 (Not Implemented).
    if (unsupported)
        return RejectKind::notImplemented;
    if (chunkedCount > 1) // RFC 9112 6.1: chunked is applied once at most
        return RejectKind::badRequest;
    out.ambiguousFraming = severalLines || chunkedCount == 0 || !endsInChunked;
    if (chunkedCount == 1) {
        out.body.kind = BodyKind::chunked;
        // Both framings at once: whoever read the other one sees a different body end.
        out.ambiguousFraming = out.ambiguousFraming || out.firstValue("Content-Length").has_value();
        eraseFields(out, "Content-Length");
    }
    return std::nullopt;
}

// Content-Length (RFC 9110 8.6), when the body is not chunked. Sets out.body to its length.
std::optional<RejectKind> checkContentLength(Request &out) {
    if (out.body.kind == BodyKind::chunked)
        return std::nullopt;
    // RFC 9110 8.6: several values that agree may be taken as one field with that value; values
    // that differ make the framing unknown (RFC 9112 6.3), a 400.
    std::size_t first = out.fields.size();
    bool several = false;
    for (std::size_t i = 0; i < out.fields.size(); ++i) {
        if (out.fields[i].name != "Content-Length")
            continue;
        if (first == out.fields.size()) {
            first = i;
            continue;
        }
        if (trim<isWhiteSpace>(out.fields[i].value) != trim<isWhiteSpace>(out.fields[first].value))
            return RejectKind::badRequest;
        several = true;
    }
    if (first == out.fields.size())
        return std::nullopt;
    if (several) {
        out.fields[first].value = trim<isWhiteSpace>(out.fields[first].value);
        // Only later fields go, so the kept one stays at its index.
        const auto later = out.fields.begin() + static_cast<std::ptrdiff_t>(first) + 1;
        out.fields.erase(
            std::remove_if(later, out.fields.end(), [](const HeaderField &f) { return f.name == "Content-Length"; }),
            out.fields.end());
    }
    const std::string_view value = out.fields[first].value;

    // A HEAD request with content: RFC 9110 9.3.2 gives it no meaning, and a peer in front may
    // take a HEAD request for one without a body whatever its Content-Length says, so that the
    // bytes this service would read as the body would be its next request there. Only a length of
    // exactly "0", which both readings agree on, is taken.
    if (out.method == "HEAD") {
        if (value != "0")
            return RejectKind::badRequest;
        out.body = {BodyKind::contentLength, 0};
        return std::nullopt;
    }
    const std::string_view trimmed = trim<isWhiteSpace>(value);
    if (trimmed.empty())
        return std::nullopt;
    // 1*DIGIT, read more widely as a signed 64-bit integer that is not negative: a leading "+"
    // is taken ("+5" is 5), a "-" never, not even in "-0".
    constexpr auto kMaxLength = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto length = text::parseDecimal(trimmed, kMaxLength, text::DecimalSign::plus);
    if (!length) // RFC 9112 6.3: an invalid Content-Length is unrecoverable, a 400
        return RejectKind::badRequest;
    out.body = {BodyKind::contentLength, static_cast<std::int64_t>(*length)};
    return std::nullopt;
}

// Trailer, for a chunked body: it may not announce the fields that frame the message (RFC 9110
// 6.5.1 and 6.6.2).
std::optional<RejectKind> checkTrailer(const Request &out) {
    if (out.body.kind != BodyKind::chunked)
        return std::nullopt;
    for (const HeaderField &f : out.fields) {
        if (f.name != "Trailer")
            continue;
        // A listed name compares in canonical form: for a token, that is a comparison without
        // regard to case; any other text never equals these names.
        bool forbidden = false;
        forEachListElement<isWhiteSpace>(f.value, [&forbidden](std::string_view name) {
            forbidden = equalsIgnoreCase(name, "Transfer-Encoding") || equalsIgnoreCase(name, "Trailer") ||
                        equalsIgnoreCase(name, "Content-Length");
            return !forbidden;
        });
        if (forbidden)
            return RejectKind::badRequest;
    }
    return std::nullopt;
}

} // namespace

std::optional<RejectKind> checkFraming(Request &out) {
    std::optional<RejectKind> rejection = checkTransferCoding(out);
    if (!rejection)
        rejection = checkContentLength(out);
    if (!rejection)
        rejection = checkTrailer(out);
    return rejection;
}

} // namespace greeter::http1
