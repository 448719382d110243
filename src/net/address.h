// Socket addresses as text: host and port joined by ":", a host holding a colon in brackets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace greeter::net {

// "[::]:8080", "0.0.0.0:8080", ":8080".
std::string joinHostPort(std::string_view host, std::uint16_t port);

// The numeric host and port of an IPv4 or IPv6 socket address, joined as above.
std::string formatSocketAddress(const sockaddr_storage &address);

} // namespace greeter::net
