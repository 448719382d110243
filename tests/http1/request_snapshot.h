// A parse's outcome copied out of the request's views, so that two parses can be compared after
// their buffers are gone: one call against delivery in pieces, a request against the same request
// written out again. The request parser's unit test and its fuzz target use it; the target
// parser's fuzz target uses its TargetSnapshot.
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

// The parts of a parsed target (parseTarget), copied out: the request's snapshot holds them, and
// the target parser's fuzz target compares them on their own.
struct TargetSnapshot {
    TargetForm form = TargetForm::origin;
    std::string scheme, user, password, targetHost, opaque, path;
    bool hasUserinfo = false, hasPassword = false, hasAuthority = false;
    std::optional<std::string> rawQuery;

    bool operator==(const TargetSnapshot &) const = default;
};

inline TargetSnapshot targetSnapshotOf(const Request &q) {
    TargetSnapshot t;
    t.form = q.form;
    t.scheme = q.scheme;
    t.user = q.user;
    t.password = q.password;
    t.targetHost = q.targetHost;
    t.opaque = q.opaque;
    t.path = q.path;
    t.hasUserinfo = q.hasUserinfo;
    t.hasPassword = q.hasPassword;
    t.hasAuthority = q.hasAuthority;
    if (q.rawQuery)
        t.rawQuery = std::string(*q.rawQuery);
    return t;
}

struct RequestSnapshot : TargetSnapshot {
    ParseStatus status = ParseStatus::incomplete;
    RejectKind rejection = RejectKind::badRequest; // rejected only
    std::size_t consumed = 0;                      // this and all below: complete only
    std::string method, target, versionText;
    int major = 0, minor = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string host;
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
    static_cast<TargetSnapshot &>(s) = targetSnapshotOf(q);
    s.host = q.host;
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
