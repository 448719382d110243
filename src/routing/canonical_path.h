// The canonical path of a request path, and a check whether a path already is canonical.
//
// The canonical path of p: "/" when p is empty; otherwise p with a "/" put in front when it does
// not begin with one, then cleaned lexically (every run of "/" becomes one "/", every "." segment
// is removed, every ".." segment is removed together with the segment before it, ".." at the root
// is dropped), and ending with "/" exactly when the result is "/" or p ended with "/".
// Examples: //a//b -> /a/b, /a/./b/../c -> /a/c, /../x -> /x, /a// -> /a/, /a/.. -> /.
// The dot segments go as RFC 3986 section 5.2.4 removes them; folding runs of "/" is this
// service's own rule.
//
// Paths are raw bytes: only "/" and "." have a meaning; every other byte, NUL and "#" included,
// is an ordinary segment byte.
#pragma once

#include <string>
#include <string_view>

namespace greeter::routing {

// Appends the canonical path of path to out. out keeps its earlier content; appending allocates
// only when out lacks the capacity, so a reused buffer allocates nothing in the steady state.
// path must not view into out.
void appendCanonicalPath(std::string_view path, std::string &out);

// Whether path equals its canonical path, found in one pass without building it.
[[nodiscard]] bool isCanonicalPath(std::string_view path);

} // namespace greeter::routing
