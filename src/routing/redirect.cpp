/*
 * Turns a request and its canonical path into the texts of a redirect. appendRedirectAddress picks
 * the parts by the target's form and percent-encodes path, host and userinfo;
 * appendRedirectLocation and appendRedirectBody each start from that finished address, one for the
 * header value, the other for an HTML link. All three append to out, so a caller that reuses a
 * buffer clears it first.
 */
#include "routing/redirect.h"

#include "http1/char_classes.h"
#include "text/html_escape.h"

#include <cstddef>

namespace greeter::routing {

using http1::Request;
using http1::TargetForm;
namespace {

// Authority host characters below 0x80; everything else, "%" and bytes of 0x80 or more among
// them, is written encoded.
bool isPlainHostByte(char c) {
    // The cast matters where char is signed: byte 0xE9 would compare as -23 and pass the range
    // test.
    return static_cast<unsigned char>(c) < 0x80 && http1::isAuthorityHostChar(c);
}

constexpr std::string_view kUpperHex = "0123456789ABCDEF";
constexpr std::string_view kLowerHex = "0123456789abcdef";

// c is unsigned so that both indexes stay within 0 to 15: 0xE9 gives 14 and 9, hence "%E9" with
// kUpperHex.
void appendEscapedByte(unsigned char c, std::string_view hex, std::string &out) {
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0x0F]);
}

// bytes with every byte that isPlain rejects percent-encoded with upper-case digits.
template <bool (*isPlain)(char)> void appendEncoded(std::string_view bytes, std::string &out) {
    for (const char c : bytes) {
        if (isPlain(c))
            out.push_back(c);
        else
            appendEscapedByte(static_cast<unsigned char>(c), kUpperHex, out);
    }
}

} // namespace

void appendRedirectAddress(const Request &request, std::string_view canonicalPath, std::string &out) {
    switch (request.form) {
    case TargetForm::origin:
    case TargetForm::asterisk:  // never redirected: dispatch answers it first
    case TargetForm::authority: // CONNECT: never redirected
        appendEncoded<http1::isRedirectPathChar>(canonicalPath, out);
        break;
    case TargetForm::absolute:
        out.append(request.scheme);
        out.append("://");
        if (request.hasUserinfo) {
            appendEncoded<http1::isRedirectUserinfoChar>(request.user, out);
            if (request.hasPassword) {
                out.push_back(':');
                appendEncoded<http1::isRedirectUserinfoChar>(request.password, out);
            }
            out.push_back('@');
        }
        appendEncoded<isPlainHostByte>(request.host, out);
        appendEncoded<http1::isRedirectPathChar>(canonicalPath, out);
        break;
    // canonicalPath is not used here: scheme and opaque part are copied byte for byte.
    case TargetForm::opaque:
        out.append(request.scheme);
        out.push_back(':');
        out.append(request.opaque);
        break;
    }
    // A query that is present but empty still writes its "?".
    if (request.rawQuery) {
        out.push_back('?');
        out.append(*request.rawQuery);
    }
}

// The query enters the address unencoded, so bytes of 0x80 or more can still occur here. "%"
// passes through, which keeps escapes already written from being encoded twice.
void appendRedirectLocation(std::string_view address, std::string &out) {
    for (const char ch : address) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80)
            appendEscapedByte(c, kLowerHex, out);
        else
            out.push_back(ch);
    }
}

void appendRedirectBody(std::string_view address, std::string &out) {
    out.append("<a href=\"");
    text::appendHtmlEscaped(out, address);
    out.append("\">Moved Permanently</a>.\n\n");
}

} // namespace greeter::routing
