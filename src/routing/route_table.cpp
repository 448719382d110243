#include "routing/route_table.h"

#include <algorithm>
#include <string>
#include <vector>

namespace greeter::routing {
namespace {

struct Route {
    std::string pattern;
    Handler handler;
};

// The route table, longest pattern first: written at start-up, read-only afterwards.
std::vector<Route> &routes() {
    static std::vector<Route> table;
    return table;
}

// Patterns are short ("/" above all): compared byte by byte, without a call.
bool beginsWith(std::string_view text, std::string_view prefix) {
    if (prefix.size() > text.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (text[i] != prefix[i])
            return false;
    return true;
}

} // namespace

void handle(std::string_view pattern, Handler handler) {
    std::vector<Route> &table = routes();
    for (Route &r : table) {
        if (r.pattern == pattern) {
            r.handler = handler;
            return;
        }
    }
    // Longest first: the first pattern that fits a path is then the one the lookup rule picks.
    const auto at =
        std::find_if(table.begin(), table.end(), [&](const Route &r) { return r.pattern.size() < pattern.size(); });
    table.insert(at, Route{std::string(pattern), handler});
}

Handler lookupRoute(std::string_view path) {
    // A pattern equal to the path is at least as long as every other pattern that begins it.
    for (const Route &r : routes()) {
        const std::string_view pattern = r.pattern;
        if (beginsWith(path, pattern) && (pattern.size() == path.size() || (!pattern.empty() && pattern.back() == '/')))
            return r.handler;
    }
    return nullptr;
}

} // namespace greeter::routing
