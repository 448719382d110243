#include "routing/dispatch.h"

#include "routing/canonical_path.h"
#include "routing/redirect.h"
#include "routing/route_table.h"

namespace greeter::routing {

using http1::Request;
using http1::ResponseWriter;
namespace {

// The canonical-path redirect. Its parts are built one from another, each into the buffer the
// part before it is not in: the canonical path into the text, the address from it, then from the
// address the Location value and, for GET, the body into the text again (setHeader and write copy
// what they are given).
void redirect(const Request &request, ResponseWriter &response, RedirectScratch &scratch) {
    std::string &text = scratch.text;
    std::string &address = scratch.address;
    text.clear();
    appendCanonicalPath(request.path, text);
    address.clear();
    appendRedirectAddress(request, text, address);
    response.setStatus(kRedirectStatus);
    text.clear();
    appendRedirectLocation(address, text);
    response.setHeader("Location", text);
    const bool isGet = request.method == "GET";
    if (isGet || request.method == "HEAD")
        response.setHeader("Content-Type", kRedirectContentType);
    if (isGet) {
        text.clear();
        appendRedirectBody(address, text);
        (void)response.write(text);
    }
    scratch.trim();
}

[[gnu::cold, gnu::noinline]] void notFound(ResponseWriter &response) {
    response.setStatus(404);
    response.setHeader("Content-Type", "text/plain; charset=utf-8");
    response.setHeader("X-Content-Type-Options", "nosniff");
    (void)response.write("404 page not found\n");
}

// The built-in replies to the asterisk form, then the redirect to the canonical path.
[[gnu::cold, gnu::noinline]] DispatchKind answerBuiltIn(const Request &request, ResponseWriter &response,
                                                        RedirectScratch &redirectScratch) {
    if (request.target == "*") {
        if (request.method == "OPTIONS")
            return DispatchKind::optionsAsterisk;
        // Also the HTTP/2 preface: at its version 2.0 the close ends the connection before the
        // rest of the preface could be read as a request.
        response.setStatus(400);
        if (request.atLeast11())
            response.setHeader("Connection", "close");
        return DispatchKind::answered;
    }
    redirect(request, response, redirectScratch);
    return DispatchKind::answered;
}

} // namespace

DispatchKind dispatch(const Request &request, ResponseWriter &response, RedirectScratch &redirectScratch) {
    // The asterisk form's path is "*", which is never canonical: so apart from CONNECT, whose path
    // is not made canonical, only a request for a built-in reply fails the check.
    if (request.method == "CONNECT" ? request.target == "*" : !isCanonicalPath(request.path))
        return answerBuiltIn(request, response, redirectScratch);

    // CONNECT looks up its path as decoded; other methods get here only with a canonical path.
    if (const Handler handler = lookupRoute(request.path))
        handler(response, request);
    else
        notFound(response);
    return DispatchKind::answered;
}

void answerOptionsAsterisk(ResponseWriter &response, bool bodyTooLong) {
    response.setStatus(200);
    response.setHeader("Content-Length", "0");
    if (bodyTooLong)
        response.setHeader("Connection", "close");
}

} // namespace greeter::routing
