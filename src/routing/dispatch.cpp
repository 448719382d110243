/*
 * Chooses the answer to a request by a chain of early returns, and replays a built-in answer
 * through the response writer. dispatch fills the one reusable BuiltinReply, starting each outcome
 * with reset so that no field or body of the previous request remains, and sendBuiltinReply reads
 * it back. The redirect texts are built in stages from the reply's own buffers: canonical path,
 * address, then Location and body.
 */
#include "routing/dispatch.h"

#include "routing/canonical_path.h"
#include "routing/redirect.h"
#include "routing/route_table.h"

#include <cassert>

namespace greeter::routing {

using http1::Request;
using http1::ResponseWriter;
namespace {

constexpr std::string_view kNotFoundBody = "404 page not found\n";

} // namespace

// Leaves the string buffers alone: the views into them are dropped here, and their capacity serves
// the next redirect.
void BuiltinReply::reset(int status) {
    status_ = status;
    fieldCount_ = 0;
    body_ = {};
    closesConnection_ = false;
}

void BuiltinReply::addField(std::string_view name, std::string_view value) {
    assert(fieldCount_ < kMaxFields && "a built-in reply carries at most kMaxFields fields");
    fields_[fieldCount_++] = ReplyField{name, value};
}

void BuiltinReply::addConnectionClose() {
    // Without this check a second call would add the field twice and use up another of the
    // kMaxFields places.
    if (closesConnection_)
        return;
    addField("Connection", "close");
    closesConnection_ = true;
}

DispatchKind dispatch(const Request &request, BuiltinReply &reply, Handler &handler) {
    if (request.target == "*") {
        if (request.method == "OPTIONS") {
            reply.reset(200);
            reply.addField("Content-Length", "0");
            return DispatchKind::optionsAsterisk;
        }
        // Also the HTTP/2 preface: at its version 2.0 the close ends the connection before the
        // rest of the preface could be read as a request.
        reply.reset(400);
        if (request.atLeast11())
            reply.addConnectionClose();
        return DispatchKind::builtinReply;
    }

    if (request.method != "CONNECT" && !isCanonicalPath(request.path)) {
        reply.reset(kRedirectStatus);
        reply.canonicalPath_.clear();
        appendCanonicalPath(request.path, reply.canonicalPath_);
        reply.address_.clear();
        appendRedirectAddress(request, reply.canonicalPath_, reply.address_);
        reply.location_.clear();
        appendRedirectLocation(reply.address_, reply.location_);
        // The field keeps only a view, so location_ must be complete by now and stay unchanged
        // while the reply is in use.
        reply.addField("Location", reply.location_);
        const bool isGet = request.method == "GET";
        if (isGet || request.method == "HEAD")
            reply.addField("Content-Type", kRedirectContentType);
        // For HEAD, body_ stays empty as reset left it.
        if (isGet) {
            reply.bodyBuffer_.clear();
            appendRedirectBody(reply.address_, reply.bodyBuffer_);
            reply.body_ = reply.bodyBuffer_;
        }
        return DispatchKind::builtinReply;
    }

    // CONNECT looks up its path as decoded; other methods get here only with a canonical path.
    if (const Handler found = lookupRoute(request.path)) {
        handler = found;
        // Clears an earlier request's reply, whose status and fields would otherwise still be
        // readable.
        reply.reset(0);
        return DispatchKind::handler;
    }
    reply.reset(404);
    reply.addField("Content-Type", "text/plain; charset=utf-8");
    reply.addField("X-Content-Type-Options", "nosniff");
    reply.body_ = kNotFoundBody;
    return DispatchKind::builtinReply;
}

void sendBuiltinReply(const BuiltinReply &reply, ResponseWriter &response) {
    response.setStatus(reply.status());
    for (const ReplyField &field : reply.fields())
        response.setHeader(field.name, field.value);
    if (!reply.body().empty())
        (void)response.write(reply.body());
}

} // namespace greeter::routing
