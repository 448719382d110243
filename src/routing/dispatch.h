// Dispatch: what answers a parsed request, the route table's handler or a built-in reply.
//
// The checks run in this order:
// 1. OPTIONS with the target "*" (the asterisk form, RFC 9112 section 3.2.4, which asks about the
//    server as a whole: RFC 9110 section 9.3.7): DispatchKind::optionsAsterisk, reply 200 with
//    Content-Length "0" and no body. The caller first reads and discards up to
//    kOptionsBodyDiscardLimit bytes of a declared body; if the body is longer it calls
//    addConnectionClose() and, after the reply, closes with a lingering close. Then it sends the
//    reply.
// 2. Any other method with the target "*" (the HTTP/2 preface "PRI * HTTP/2.0", RFC 9113 section
//    3.4, included): reply 400 with no body, and Connection "close" for version 1.1 and above
//    (the preface's 2.0 too).
// 3. CONNECT (RFC 9110 section 9.3.6): the route table is consulted with the request path exactly
//    as decoded; no canonical-path redirect. A path that no pattern matches (the empty path of the
//    authority form, RFC 9112 section 3.2.3) gets the reply 404 with a plain-text
//    "404 page not found" LF body.
// 4. Every other method, routed alike: when the request path is not canonical, the reply 301
//    (RFC 9110 section 15.4.2; redirect.h) with Location, plus Content-Type for GET and HEAD and
//    the body for GET only; otherwise the route table's handler for the path (the 404 reply if no
//    pattern matches).
//
// Built-in replies carry only the fields listed here; status line, Date, Content-Length (except
// the OPTIONS reply's), HEAD and connection reuse are the framing layer's. A reply that carries
// Connection "close" says so through closesConnection(), and the connection closes after it.
#pragma once

#include "http1/request.h"
#include "http1/response_writer.h"
#include "routing/route_table.h"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace greeter::routing {

// Bytes of an OPTIONS "*" request body that the connection reads and discards before the reply;
// a longer body closes the connection instead.
inline constexpr std::size_t kOptionsBodyDiscardLimit = 4096;

enum class DispatchKind {
    handler,         // call handler with the response writer and the request
    builtinReply,    // send reply (sendBuiltinReply)
    optionsAsterisk, // discard up to kOptionsBodyDiscardLimit body bytes, then send reply
};

struct ReplyField {
    std::string_view name;
    std::string_view value;
};

// A built-in reply: status, header fields, body. One per connection, reused for its requests:
// its buffers keep their capacity, so filling it allocates nothing in the steady state. Field and
// body views point into string literals or into the record's own buffers and stay valid until
// the next dispatch into it; for that reason it can be neither copied nor moved.
class BuiltinReply {
public:
    static constexpr std::size_t kMaxFields = 3;

    BuiltinReply() = default;
    BuiltinReply(const BuiltinReply &) = delete;
    BuiltinReply &operator=(const BuiltinReply &) = delete;

    int status() const { return status_; }
    std::span<const ReplyField> fields() const { return {fields_.data(), fieldCount_}; }
    std::string_view body() const { return body_; } // empty: no body
    bool closesConnection() const { return closesConnection_; }

    // Adds the field Connection "close", once; for the OPTIONS reply after a body that was too long.
    void addConnectionClose();

private:
    friend DispatchKind dispatch(const http1::Request &request, BuiltinReply &reply, Handler &handler);

    void reset(int status);
    void addField(std::string_view name, std::string_view value);

    int status_ = 0;
    std::array<ReplyField, kMaxFields> fields_{};
    std::size_t fieldCount_ = 0;
    std::string_view body_;
    bool closesConnection_ = false;

    std::string canonicalPath_; // the redirect's canonical path
    std::string address_;       // the redirect's new address
    std::string location_;      // the Location value
    std::string bodyBuffer_;    // the redirect's body
};

// Decides what answers request. For DispatchKind::handler it sets handler (never nullptr) and
// empties reply (status 0, no fields, no body, not closing); otherwise it fills reply and leaves
// handler unchanged. request must not view into reply's buffers.
[[nodiscard]] DispatchKind dispatch(const http1::Request &request, BuiltinReply &reply, Handler &handler);

// Applies reply through response: setStatus, setHeader for each field, then one write of the body
// when it is not empty. A failed write is the connection's to notice; it is not reported here.
void sendBuiltinReply(const BuiltinReply &reply, http1::ResponseWriter &response);

} // namespace greeter::routing
