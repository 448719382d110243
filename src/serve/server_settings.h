// The server settings: the one record of settings of the HTTP front, created by main.
//
// Only the listen address is ever set; everything else keeps its default: no handler of its own
// (the route table serves every request), no read, read-header, write or idle time limit,
// keep-alives enabled, no TLS, log lines to the standard logger.
#pragma once

#include <cstddef>
#include <string>

namespace greeter::serve {

struct ServerSettings {
    std::string listenAddress;             // host ":" port; an empty host means every local address
    std::size_t maxHeaderBytes = 1u << 20; // header size limit, bytes
};

} // namespace greeter::serve
