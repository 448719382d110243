// A parse's outcome copied out of the request's views, so that two parses can be compared after
// their buffers are gone: one call against delivery in pieces, a request against the same request
// written out again. The request parser's unit test and its fuzz target both use it.
//
// Only the members that the outcome gives meaning to are taken: the rejection of a rejected parse,
// everything else of a complete one; the rest stay at their defaults.
#pragma once

#include "http1/request.h"
#include "http1/request_parser.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace greeter::http1 {

struct RequestSnapshot {
    ParseStatus status = ParseStatus::incomplete;
    RejectKind rejection = RejectKind::badRequest; // rejected only
    std::size_t consumed = 0;                      // this and all below: complete only
    std::string method, target, versionText;
    int major = 0, minor = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    TargetForm form = TargetForm::origin;
    std::string scheme, user, password, host, targetHost, opaque, path;
    bool hasUserinfo = false, hasPassword = false, hasAuthority = false;
    std::optional<std::string> rawQuery;
    BodyKind bodyKind = BodyKind::none;
    std::int64_t contentLength = 0;
    bool ambiguousFraming = false;
    ExpectKind expect = ExpectKind::none;

    bool operator==(const RequestSnapshot &) const = default;
};

inline RequestSnapshot snapshotOf(const ParseResult &r, const Request &q) {
    RequestSnapshot s;
    s.status = r.status;
    if (r.status == ParseStatus::rejected)
        s.rejection = r.rejection;
    if (r.status != ParseStatus::complete)
        return s;
    s.consumed = r.consumed;
    s.method = q.method;
    s.target = q.target;
    s.versionText = q.versionText;
    s.major = q.major;
    s.minor = q.minor;
    for (const HeaderField &f : q.fields)
        s.fields.emplace_back(f.name, f.value);
    s.form = q.form;
    s.scheme = q.scheme;
    s.user = q.user;
    s.password = q.password;
    s.host = q.host;
    s.targetHost = q.targetHost;
    s.opaque = q.opaque;
    s.path = q.path;
    s.hasUserinfo = q.hasUserinfo;
    s.hasPassword = q.hasPassword;
    s.hasAuthority = q.hasAuthority;
    if (q.rawQuery)
        s.rawQuery = std::string(*q.rawQuery);
    s.bodyKind = q.body.kind;
    s.contentLength = q.body.contentLength;
    s.ambiguousFraming = q.ambiguousFraming;
    s.expect = q.expect;
    return s;
}

inline const char *statusName(ParseStatus s) {
    switch (s) {
    case ParseStatus::incomplete:
        return "incomplete";
    case ParseStatus::complete:
        return "complete";
    case ParseStatus::rejected:
        return "rejected";
    case ParseStatus::endWithoutReply:
        return "endWithoutReply";
    }
    return "?";
}

inline const char *rejectName(RejectKind k) {
    switch (k) {
    case RejectKind::badRequest:
        return "badRequest";
    case RejectKind::headerTooLarge:
        return "headerTooLarge";
    case RejectKind::notImplemented:
        return "notImplemented";
    case RejectKind::unsupportedVersion:
        return "unsupportedVersion";
    case RejectKind::missingHost:
        return "missingHost";
    case RejectKind::tooManyHosts:
        return "tooManyHosts";
    case RejectKind::malformedHost:
        return "malformedHost";
    case RejectKind::invalidHeaderName:
        return "invalidHeaderName";
    case RejectKind::invalidHeaderValue:
        return "invalidHeaderValue";
    }
    return "?";
}

// One line for a failure message: the outcome, and for a complete parse its main parts.
inline std::string describe(const RequestSnapshot &s) {
    std::string d = statusName(s.status);
    if (s.status == ParseStatus::rejected)
        d += std::string(" ") + rejectName(s.rejection);
    if (s.status != ParseStatus::complete)
        return d;
    d += " consumed=" + std::to_string(s.consumed) + " [" + s.method + "|" + s.target + "|" + s.versionText +
         "] path=" + s.path + " host=" + s.host;
    for (const auto &[n, v] : s.fields)
        d += " {" + n + ": " + v + "}";
    return d;
}

} // namespace greeter::http1
