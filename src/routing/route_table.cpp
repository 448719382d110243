#include "routing/route_table.h"

#include <string>
#include <vector>

namespace greeter::routing {
namespace {

struct Route {
    std::string pattern;
    Handler handler;
};

std::vector<Route> &routes() {
    static std::vector<Route> table; // the route table: written at start-up, read-only afterwards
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
    for (Route &r : routes()) {
        if (r.pattern == pattern) {
            r.handler = handler;
            return;
        }
    }
    routes().push_back(Route{std::string(pattern), handler});
}

Handler lookupRoute(std::string_view path) {
    Handler best = nullptr;
    std::size_t bestLength = 0;
    for (const Route &r : routes()) {
        const std::string_view pattern = r.pattern;
        if (!beginsWith(path, pattern))
            continue;
        if (pattern.size() == path.size())
            return r.handler;
        if (!pattern.empty() && pattern.back() == '/' && pattern.size() > bestLength) {
            best = r.handler;
            bestLength = pattern.size();
        }
    }
    return best;
}

} // namespace greeter::routing
