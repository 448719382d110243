// Requests as intake fills them, for the tests of routing: only the parts that routing reads.
#pragma once

#include "http1/request.h"

#include <optional>
#include <string_view>

namespace greeter::routing::testing {

// A request as intake fills it; views stay valid as long as the literals they come from.
struct RequestParts {
    std::string_view method = "GET";
    std::string_view target{};
    std::string_view versionText = "HTTP/1.1";
    int major = 1;
    int minor = 1;
    std::optional<std::string_view> hostField = "h";
    std::string_view scheme{};
    bool hasUserinfo = false;
    std::string_view user{};
    bool hasPassword = false;
    std::string_view password{};
    std::string_view host = "h"; // the authority's host, else the Host field's value
    std::string_view opaque{};
    std::string_view path{};
    std::optional<std::string_view> rawQuery{};
};

inline http1::Request requestOf(const RequestParts &parts) {
    http1::Request r;
    r.method = parts.method;
    r.target = parts.target;
    r.versionText = parts.versionText;
    r.major = parts.major;
    r.minor = parts.minor;
    if (parts.hostField)
        r.fields.push_back(http1::HeaderField{"Host", *parts.hostField});
    r.scheme = parts.scheme;
    // The form as the parser names it: a scheme followed by "/" is the absolute form, by
    // anything else an opaque part.
    if (parts.target == "*")
        r.form = http1::TargetForm::asterisk;
    else if (parts.scheme.empty())
        r.form = http1::TargetForm::origin;
    else if (parts.target.size() > parts.scheme.size() + 1 && parts.target[parts.scheme.size() + 1] == '/')
        r.form = http1::TargetForm::absolute;
    else
        r.form = http1::TargetForm::opaque;
    r.hasUserinfo = parts.hasUserinfo;
    r.user = parts.user;
    r.hasPassword = parts.hasPassword;
    r.password = parts.password;
    r.host = parts.host;
    r.opaque = parts.opaque;
    r.path = parts.path;
    r.rawQuery = parts.rawQuery;
    return r;
}

} // namespace greeter::routing::testing
