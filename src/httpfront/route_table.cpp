/*
 * Keeps handlers in one process-wide vector that is searched from front to back. Registration
 * replaces the handler of an equal pattern, so patterns stay unique and their order never decides
 * a lookup.
 */
#include "httpfront/route_table.h"

#include <string>
#include <vector>

namespace greeter::httpfront {
namespace {

struct Route {
    std::string pattern;
    Handler handler;
};

std::vector<Route> &routes() {
    static std::vector<Route> table; // the route table: written at start-up, read-only afterwards
    return table;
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
        if (r.pattern == path)
            return r.handler;
        // With "/" and "/api/" registered, "/api/x" matches both and the longer "/api/" wins; a
        // pattern without a final slash matches only its exact path.
        if (!r.pattern.empty() && r.pattern.back() == '/' && path.starts_with(r.pattern) &&
            (best == nullptr || r.pattern.size() > bestLength)) {
            best = r.handler;
            bestLength = r.pattern.size();
        }
    }
    return best;
}

} // namespace greeter::httpfront
