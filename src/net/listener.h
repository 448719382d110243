// The listening socket: a non-blocking, close-on-exec TCP stream socket with SO_REUSEADDR.
#pragma once

#include "net/fd.h"
#include "net/sys_error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace greeter::net {

struct Listener {
    Fd fd;
    std::string boundAddress; // the bound local address read back, e.g. "[::]:8080"
};

// Opens, binds and listens. An empty host binds the unspecified address: of the IPv6 family,
// accepting IPv4 peers too, where the host supports IPv4-mapped addresses (or has no IPv4),
// else of the IPv4 family. A numeric host binds that address. On failure the error reads
// "listen tcp <requestedAddress>: <call>: <cause>".
std::variant<Listener, NetError> openListener(std::string_view host, std::uint16_t port);

// The listen backlog from the contents of /proc/sys/net/core/somaxconn (nullopt: unreadable):
// the decimal number at the start of the first field, at most 65535; 128 when there is none,
// when it is 0, or when it is 16,777,215 or more.
int backlogFromSomaxconn(std::optional<std::string_view> contents);

// backlogFromSomaxconn applied to the file at path.
int readListenBacklog(const char *path = "/proc/sys/net/core/somaxconn");

} // namespace greeter::net
