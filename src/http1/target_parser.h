// Parsing of a request target into its parts: scheme, userinfo, host, opaque part, request path
// and raw query.
//
// parseTarget sets, on success, exactly these members of out: form, scheme, hasUserinfo, user,
// hasPassword, password, hasAuthority, targetHost, opaque, path and rawQuery. Each is a view into
// target (when the part needs no rebuilding) or into out's own storage (decoded or lower-cased
// parts). That storage may be resized by the call, so views it handed out before are void; the
// new views stay valid until the storage is next changed, i.e. until the next parse,
// and as long as the bytes of target do. No other member of out is touched. On failure the target
// members hold unspecified views.
#pragma once

#include "http1/request.h"

#include <cstddef>
#include <string_view>

namespace greeter::http1 {

enum class TargetMode {
    request,   // the target as written on the request line
    authority, // CONNECT with a target not beginning with "/": parsed as "http://" + target, scheme cleared
};

// false when the target is malformed: a byte below 0x20 or 0x7F, an empty target (request mode),
// a ":" first, no "/" and no scheme, a bad userinfo, host or port, or a bad percent-escape.
[[nodiscard]] bool parseTarget(std::string_view target, TargetMode mode, Request &out);

// The same, where target.data()[0, readable) may be read (readable >= target.size(), the bytes
// after the target those of the request line, say): a short target then takes one vector load.
[[nodiscard]] bool parseTarget(std::string_view target, std::size_t readable, TargetMode mode, Request &out);

} // namespace greeter::http1
