// Dispatch: what answers a parsed request, the route table's handler or a built-in reply, and
// running it: each is written straight into the response writer of the request.
//
// The checks run in this order:
// 1. OPTIONS with the target "*" (the asterisk form, RFC 9112 section 3.2.4, which asks about the
//    server as a whole: RFC 9110 section 9.3.7): DispatchKind::optionsAsterisk, and nothing is
//    written yet. The caller first reads and discards up to kOptionsBodyDiscardLimit bytes of a
//    declared body, then calls answerOptionsAsterisk: reply 200 with Content-Length "0" and no
//    body, and Connection "close" when the body was longer (the connection then closes with a
//    lingering close after the reply).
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
// A built-in reply sets its status, then its fields, then writes its body in one write if it has
// one; it sets only the fields listed here. Status line, Date, Content-Length (except the OPTIONS
// reply's), HEAD and connection reuse are the framing layer's: a reply that sets Connection
// "close" ends its connection there.
#pragma once

#include "http1/request.h"
#include "http1/response_writer.h"

#include <cstddef>
#include <initializer_list>
#include <string>

namespace greeter::routing {

// Bytes of an OPTIONS "*" request body that the connection reads and discards before the reply;
// a longer body closes the connection instead.
inline constexpr std::size_t kOptionsBodyDiscardLimit = 4096;

enum class DispatchKind {
    answered,        // the handler ran, or a built-in reply was written
    optionsAsterisk, // nothing written: discard up to kOptionsBodyDiscardLimit body bytes, then
                     // answerOptionsAsterisk
};

// Where a redirect builds its parts, reused from request to request so that a redirect allocates
// nothing in the steady state; what it holds afterwards is unspecified. The storage of an
// unusually long redirect goes back once its reply holds what it needs of them.
struct RedirectScratch {
    static constexpr std::size_t kKeptBytes = 16384; // of each part, kept room for

    std::string address; // the new address
    std::string text;    // the canonical path, then the Location value, then the body

    void trim() {
        for (std::string *part : {&address, &text})
            if (part->capacity() > kKeptBytes)
                std::string().swap(*part);
    }
};

// Answers request through response: runs the route table's handler for it or writes its built-in
// reply, except for OPTIONS "*" (see above). request must not view into redirectScratch.
[[nodiscard]] DispatchKind dispatch(const http1::Request &request, http1::ResponseWriter &response,
                                    RedirectScratch &redirectScratch);

// The reply to OPTIONS "*", once its body has been discarded: 200, Content-Length "0", no body;
// bodyTooLong: the body went on past kOptionsBodyDiscardLimit, and the reply adds Connection
// "close".
void answerOptionsAsterisk(http1::ResponseWriter &response, bool bodyTooLong);

} // namespace greeter::routing
