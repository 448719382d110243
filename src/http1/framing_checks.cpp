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

} // namespace

// Transfer-Encoding (RFC 9112 6.1). Sets out.body to chunked when the codings end in chunked,
// dropping every Content-Length field then (RFC 9112 6.3: Transfer-Encoding overrides it).
std::optional<RejectKind> checkTransferCoding(Request &out, const FramingFields &framing) {
    // Below 1.1 the field is ignored (RFC 9112 6.1: a server MUST NOT assume an HTTP/1.0
    // recipient handles it), except at 0.0: that version is what a message without one reads as,
    // and the framing of such a message is read by the rules of HTTP/1.1, the version this service
    // speaks. A 0.0 request is refused later anyway (unsupported protocol version); here it only
    // decides which framing fault comes first.
    const bool codingsApply = out.atLeast11() || (out.major == 0 && out.minor == 0);
    if (!codingsApply) {
        // Ignored here, but a proxy in front may have framed the body by it (RFC 9112 6.1: such a
        // message's framing is faulty): the connection is not reused after this request.
        out.ambiguousFraming = true;
        eraseFields(out, "Transfer-Encoding");
        return std::nullopt;
    }
    const std::string_view codings = framing.firstTransferEncoding;
    // A peer that follows RFC 9112 6.1 frames by the final coding of all the field lines
    // together: unless there is one line, it reads as chunked here and its last coding is chunked
    // ("chunked, identity" stops the scan at identity), that peer may see the body end elsewhere
    // (RFC 9112 6.3), so the connection is not reused after this request.
    const bool severalLines = framing.transferEncodings > 1;
    const std::size_t lastComma = codings.rfind(',');
    const bool endsInChunked = equalsIgnoreCase(
        trim<isWhiteSpace>(lastComma == std::string_view::npos ? codings : codings.substr(lastComma + 1)), "chunked");
    int chunkedCount = 0;
    bool unsupported = false;
    forEachListElement<isWhiteSpace>(codings, [&](std::string_view coding) {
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
        out.ambiguousFraming = out.ambiguousFraming || framing.contentLengths > 0;
        if (framing.contentLengths > 0)
            eraseFields(out, "Content-Length");
    }
    return std::nullopt;
}

// Content-Length (RFC 9110 8.6). Sets out.body to its length.
std::optional<RejectKind> checkContentLength(Request &out, const FramingFields &framing) {
    std::string_view value = framing.firstContentLength;
    if (framing.contentLengths > 1) {
        // RFC 9110 8.6: several values that agree may be taken as one field with that value;
        // values that differ make the framing unknown (RFC 9112 6.3), a 400.
        const std::string_view agreed = trim<isWhiteSpace>(value);
        const auto isContentLength = [](const HeaderField &f) { return f.name == "Content-Length"; };
        const auto first = std::find_if(out.fields.begin(), out.fields.end(), isContentLength);
        for (auto f = first + 1; f != out.fields.end(); ++f)
            if (isContentLength(*f) && trim<isWhiteSpace>(f->value) != agreed)
                return RejectKind::badRequest;
        first->value = agreed;
        value = agreed;
        // Only later fields go, so the kept one stays where it is.
        out.fields.erase(std::remove_if(first + 1, out.fields.end(), isContentLength), out.fields.end());
    }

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

} // namespace greeter::http1
