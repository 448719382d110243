// The server settings: the one record of settings of the HTTP front, created by main.
//
// Only the listen address is ever set; everything else is fixed: no handler of its own (the route
// table serves every request), no read, read-header, write or idle time limit, a header size limit
// of 1,048,576 bytes (part of the request parser's http1::kHeaderReadBudget), keep-alives enabled,
// no TLS, log lines to the standard logger.
#pragma once

#include <string>

namespace greeter::serve {

struct ServerSettings {
    std::string listenAddress; // host ":" port; an empty host means every local address
};

} // namespace greeter::serve
