#include "routing/route_table.h"

#include <algorithm>
#include <string>
#include <vector>

namespace greeter::routing {
namespace {

struct Route {
    std::string pattern;
    Handler handler;
    bool subtree; // the pattern ends with "/": it also matches the paths it begins
};

// The route table, longest pattern first: written at start-up, read-only afterwards. Constant
// initialised, so a lookup finds it without a guard.
constinit std::vector<Route> table;

// Patterns are short ("/" above all): compared byte by byte, without a call.
bool beginsWith(std::string_view text, std::string_view prefix) {
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (text[i] != prefix[i])
            return false;
    return true;
}

} // namespace

void handle(std::string_view pattern, Handler handler) {
    for (Route &r : table) {
        if (r.pattern == pattern) {
            r.handler = handler;
            return;
        }
    }
    // Longest first: the first pattern that fits a path is then the one the lookup rule picks.
    const auto at =
        std::find_if(table.begin(), table.end(), [&](const Route &r) { return r.pattern.size() < pattern.size(); });
    table.insert(at, Route{std::string(pattern), handler, pattern.ends_with('/')});
}

Handler lookupRoute(std::string_view path) {
    // A pattern equal to the path is at least as long as every other pattern that begins it.
    for (const Route &r : table) {
        const std::string_view pattern = r.pattern;
        if (pattern.size() <= path.size() && (r.subtree || pattern.size() == path.size()) && beginsWith(path, pattern))
            return r.handler;
    }
    return nullptr;
}

} // namespace greeter::routing
