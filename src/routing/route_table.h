// The process-wide route table: path patterns to handlers.
//
// Filled by main before the listening socket exists and only read afterwards, by any number of
// connections at once without locking.
#pragma once

#include "http1/request.h"
#include "http1/response_writer.h"

#include <string_view>

namespace greeter::routing {

// A handler is a plain synchronous function; the route table maps patterns to handlers.
using Handler = void (*)(http1::ResponseWriter &response, const http1::Request &request);

// Registers handler for pattern. Start-up only: not safe once connections are being served.
void handle(std::string_view pattern, Handler handler);

// The handler for path: a pattern equal to the path wins; otherwise the longest pattern that ends
// with "/" and begins the path. nullptr when no pattern matches. The method plays no part.
Handler lookupRoute(std::string_view path);

} // namespace greeter::routing
