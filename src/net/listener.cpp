/*
 * Creates the TCP listening socket: it picks an address family, binds, listens and reports the
 * address actually bound. An empty host means all interfaces, and trial binds on loopback
 * addresses then decide between IPv4 and IPv6. The queue length is read from a system file, with a
 * fixed default when that yields no usable number. The first failing call is returned as an error
 * naming that call and its errno.
 */
#include "net/listener.h"

#include "net/address.h"
#include "text/decimal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace greeter::net {
namespace {

constexpr int kDefaultBacklog = 128;
constexpr std::uint64_t kTooLargeBacklog = 0xFFFFFF; // this and above: treated as unreadable
constexpr std::uint64_t kMaxBacklog = 65535;

// Whether a socket of the family can be bound to the given address (port 0).
bool canBind(int family, const char *address, bool dualStack) {
    Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return false;
    // Zeroed storage leaves the port at 0, so the kernel picks a free one and the trial cannot
    // fail because a port is taken.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        int off = 0;
        // A mapped address can be bound only while the socket is not limited to IPv6.
        if (dualStack && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
            return false;
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(storage);
        v6.sin6_family = AF_INET6;
        if (::inet_pton(AF_INET6, address, &v6.sin6_addr) != 1)
            return false;
        length = sizeof v6;
    } else {
        auto &v4 = reinterpret_cast<sockaddr_in &>(storage);
        v4.sin_family = AF_INET;
        if (::inet_pton(AF_INET, address, &v4.sin_addr) != 1)
            return false;
        length = sizeof v4;
    }
    return ::bind(fd.get(), reinterpret_cast<sockaddr *>(&storage), length) == 0;
}

// The family for the unspecified address: IPv6 where it can carry IPv4 peers as mapped
// addresses, or where there is no IPv4 at all.
int unspecifiedFamily() {
    bool v4 = canBind(AF_INET, "127.0.0.1", false);
    bool v6 = canBind(AF_INET6, "::1", false);
    bool mapped = canBind(AF_INET6, "::ffff:127.0.0.1", true);
    // When IPv6 works but mapped addresses do not, IPv4 wins if it is available, since an IPv6
    // socket would then shut out IPv4 peers.
    if (v6 && (mapped || !v4))
        return AF_INET6;
    return AF_INET;
}

} // namespace

int backlogFromSomaxconn(std::optional<std::string_view> contents) {
    if (!contents)
        return kDefaultBacklog;
    std::string_view line = *contents;
    while (!line.empty() && (line[0] == ' ' || line[0] == '\t' || line[0] == '\r'))
        line.remove_prefix(1);
    // The number at the start of the line; what follows it does not matter.
    const text::DecimalRead n = text::readDecimal(line, kTooLargeBacklog - 1);
    if (n.status != text::DecimalStatus::ok || n.value == 0)
        return kDefaultBacklog;
    // Capped, not refused: 4096 stays 4096 and 100000 becomes 65535, whereas 0 has already led to
    // the default of 128.
    return static_cast<int>(n.value > kMaxBacklog ? kMaxBacklog : n.value);
}

int readListenBacklog(const char *path) {
    // The "e" opens the file close-on-exec.
    std::FILE *file = std::fopen(path, "re");
    if (file == nullptr)
        return backlogFromSomaxconn(std::nullopt);
    char buffer[64];
    std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
        return backlogFromSomaxconn(std::nullopt);
    std::string_view text(buffer, n);
    // Only the first line counts; without a newline, find returns npos and substr keeps all the
    // text.
    return backlogFromSomaxconn(text.substr(0, text.find('\n')));
}

std::variant<Listener, NetError> openListener(std::string_view host, std::uint16_t port) {
    NetError error{"listen", joinHostPort(host, port), {}};
    // Reads errno immediately, so call it right after the failing call, before anything else can
    // overwrite the value.
    auto fail = [&](const char *call) {
        error.cause = SysError{call, errno};
        return error;
    };

    sockaddr_storage storage{};
    socklen_t length = 0;
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string hostText(host);
    // A colon in a given host marks it as IPv6. No names are looked up, so "localhost" goes to the
    // IPv4 parser and fails there.
    int family = host.empty() ? unspecifiedFamily() : (host.find(':') != std::string_view::npos ? AF_INET6 : AF_INET);
    if (family == AF_INET6) {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        // The wildcard address stays in place when the host is empty; otherwise inet_pton
        // overwrites it.
        v6.sin6_addr = in6addr_any;
        if (!host.empty() && ::inet_pton(AF_INET6, hostText.c_str(), &v6.sin6_addr) != 1) {
            // inet_pton does not set errno for malformed text, so a code is supplied for the
            // error.
            errno = EINVAL;
            return fail("socket");
        }
        length = sizeof v6;
    } else {
        auto &v4 = reinterpret_cast<sockaddr_in &>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        if (!host.empty() && ::inet_pton(AF_INET, hostText.c_str(), &v4.sin_addr) != 1) {
            errno = EINVAL;
            return fail("socket");
        }
        length = sizeof v4;
    }

    // The accept loop depends on the non-blocking flag: accept4 must report EAGAIN on an empty
    // queue instead of blocking with connections not yet handed off.
    Fd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return fail("socket");
    if (family == AF_INET6) {
        int off = 0; // accept IPv4 peers too; a failure here is ignored
        (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    // Must come before bind. It lets a restarted server take the port again while old connections
    // are still in TIME_WAIT.
    int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return fail("setsockopt");
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&storage), length) != 0)
        return fail("bind");
    if (::listen(fd.get(), readListenBacklog()) != 0)
        return fail("listen");

    // Asking the kernel gives the real port when port 0 was requested, and the address form of the
    // chosen family, such as "[::]:8080" for an empty host on IPv6.
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&bound), &boundLength) != 0)
        return fail("getsockname");
    return Listener{std::move(fd), formatSocketAddress(bound)};
}

} // namespace greeter::net
