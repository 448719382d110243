#include "routing/redirect.h"

#include <cstddef>

namespace greeter::routing {

using http1::Request;
using http1::TargetForm;
namespace {

constexpr bool isAlphaNumeric(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Path bytes written as they are; "?" is not among them, so an encoded path never starts a query.
constexpr bool isPlainPathByte(unsigned char c) {
    if (isAlphaNumeric(c))
        return true;
    switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
        return true;
    default:
        return false;
    }
}

// User name and password bytes written as they are; ":" and "@" are not, so neither can be
// mistaken for the separators around them.
constexpr bool isPlainUserinfoByte(unsigned char c) {
    if (isAlphaNumeric(c))
        return true;
    switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case ';':
    case '=':
        return true;
    default:
        return false;
    }
}

// Authority host characters below 0x80; everything else, "%" and bytes of 0x80 or more among
// them, is written encoded.
constexpr bool isPlainHostByte(unsigned char c) {
    if (isAlphaNumeric(c))
        return true;
    switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '<':
    case '>':
    case '[':
    case ']':
    case '"':
        return true;
    default:
        return false;
    }
}

constexpr std::string_view kUpperHex = "0123456789ABCDEF";
constexpr std::string_view kLowerHex = "0123456789abcdef";

void appendEscapedByte(unsigned char c, std::string_view hex, std::string &out) {
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0x0F]);
}

template <bool (*isPlain)(unsigned char)> void appendEncoded(std::string_view bytes, std::string &out) {
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (isPlain(c))
            out.push_back(ch);
        else
            appendEscapedByte(c, kUpperHex, out);
    }
}

} // namespace

void appendRedirectAddress(const Request &request, std::string_view canonicalPath, std::string &out) {
    switch (request.form) {
    case TargetForm::origin:
    case TargetForm::asterisk:  // never redirected: dispatch answers it first
    case TargetForm::authority: // CONNECT: never redirected
        appendEncoded<isPlainPathByte>(canonicalPath, out);
        break;
    case TargetForm::absolute:
        out.append(request.scheme);
        out.append("://");
        if (request.hasUserinfo) {
            appendEncoded<isPlainUserinfoByte>(request.user, out);
            if (request.hasPassword) {
                out.push_back(':');
                appendEncoded<isPlainUserinfoByte>(request.password, out);
            }
            out.push_back('@');
        }
        appendEncoded<isPlainHostByte>(request.host, out);
        appendEncoded<isPlainPathByte>(canonicalPath, out);
        break;
    case TargetForm::opaque:
        out.append(request.scheme);
        out.push_back(':');
        out.append(request.opaque);
        break;
    }
    if (request.rawQuery) {
        out.push_back('?');
        out.append(*request.rawQuery);
    }
}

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
    for (const char ch : address) {
        switch (ch) {
        case '&':
            out.append("&amp;");
            break;
        case '<':
            out.append("&lt;");
            break;
        case '>':
            out.append("&gt;");
            break;
        case '"':
            out.append("&#34;");
            break;
        case '\'':
            out.append("&#39;");
            break;
        default:
            out.push_back(ch);
            break;
        }
    }
    out.append("\">Moved Permanently</a>.\n\n");
}

} // namespace greeter::routing
