/*
 * Turns a host and port, or a socket address from the kernel, into one printable string used in
 * messages and errors.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace greeter::net {

std::string joinHostPort(std::string_view host, std::uint16_t port) {
    std::string text;
    // Without brackets the colons of "::1" would run into the port; port 80 gives "[::1]:80".
    if (host.find(':') != std::string_view::npos) {
        text.push_back('[');
        text.append(host);
        text.push_back(']');
    } else {
        text.append(host);
    }
    text.push_back(':');
    text.append(std::to_string(port));
    return text;
}

std::string formatSocketAddress(const sockaddr_storage &address) {
    // Any other address family leaves both defaults in place, and the result is ":0".
    char host[INET6_ADDRSTRLEN] = "";
    std::uint16_t port = 0;
    if (address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        port = ntohs(v6.sin6_port);
    } else if (address.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
        // The kernel stores ports in network byte order.
        port = ntohs(v4.sin_port);
    }
    return joinHostPort(host, port);
}

} // namespace greeter::net
