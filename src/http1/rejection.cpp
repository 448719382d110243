#include "http1/rejection.h"

namespace greeter::http1 {
namespace {

// A raw rejection reply: status line, Content-Type and Connection, then the body, which the close
// of the connection ends. constexpr, not consteval: clang 14 gives a Reply made by a consteval
// call wrong string views (the fuzz builds read garbage from it).
constexpr Reply rawReply(int status, std::string_view reason, EndingKind ending = EndingKind::close) {
    Reply reply;
    reply.statusLine = StatusLine(true, status, reason);
    reply.framing = ReplyFraming::untilClose;
    reply.addDate = false;
    reply.contentType = "text/plain; charset=utf-8";
    reply.connection = AddedConnection::close;
    reply.ending = Ending(ending);
    return reply;
}

} // namespace

Rejection rejectionOf(RejectKind kind) {
    switch (kind) {
    case RejectKind::badRequest:
        return {rawReply(400, "Bad Request"), "400 Bad Request"};
    case RejectKind::headerTooLarge:
        // The peer may still be sending the rest of what it meant as its header: a close with that
        // unread would reset the connection before the peer has read the reply.
        return {rawReply(431, "Request Header Fields Too Large", EndingKind::closeAfterLinger),
                "431 Request Header Fields Too Large"};
    case RejectKind::notImplemented:
        return {rawReply(501, "Not Implemented"), "Unsupported transfer encoding"};
    case RejectKind::unsupportedVersion:
        return {rawReply(400, "Bad Request: unsupported protocol version"),
                "400 Bad Request: unsupported protocol version"};
    case RejectKind::missingHost:
        return {rawReply(400, "Bad Request: missing required Host header"),
                "400 Bad Request: missing required Host header"};
    case RejectKind::tooManyHosts:
        return {rawReply(400, "Bad Request: too many Host headers"), "400 Bad Request: too many Host headers"};
    case RejectKind::malformedHost:
        return {rawReply(400, "Bad Request: malformed Host header"), "400 Bad Request: malformed Host header"};
    case RejectKind::invalidHeaderName:
        return {rawReply(400, "Bad Request: invalid header name"), "400 Bad Request: invalid header name"};
    case RejectKind::invalidHeaderValue:
        return {rawReply(400, "Bad Request: invalid header value"), "400 Bad Request: invalid header value"};
    }
    return {rawReply(400, "Bad Request"), "400 Bad Request"};
}

std::string rejectionReply(RejectKind kind) {
    const Rejection rejection = rejectionOf(kind);
    text::ByteBuffer out;
    writeReply(rejection.reply, {}, ReplyBody{rejection.body}, out);
    return std::string(out.view());
}

} // namespace greeter::http1
