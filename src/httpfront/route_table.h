// The process-wide route table: path patterns to handlers.
//
// Filled by main before the listening socket exists and only read afterwards, by any number of
// connections at once without locking.
#pragma once

#include "httpfront/response_writer.h"

#include <string_view>

namespace greeter::httpfront {

// Registers handler for pattern. Start-up only: not safe once connections are being served.
void handle(std::string_view pattern, Handler handler);

// The handler for path: a pattern equal to the path wins; otherwise the longest pattern that ends
// with "/" and begins the path. nullptr when no pattern matches. The method plays no part.
Handler lookupRoute(std::string_view path);

} // namespace greeter::httpfront
