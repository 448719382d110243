/*
 * One table drives both the setter and the checker, so the values compared are the values set. The
 * constructor tries the listener first; apply() then moves inheritance_ out of unknown at most
 * once, and after that no accepted socket is read back.
 */
#include "serve/connection_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace greeter::serve {
namespace {

constexpr int kKeepAliveSeconds = 15; // TCP keep-alive idle time and probe interval

struct Option {
    int level;
    int name;
    int value;
};

constexpr Option kOptions[] = {
    {IPPROTO_TCP, TCP_NODELAY, 1},
    {SOL_SOCKET, SO_KEEPALIVE, 1},
    {IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds},
    {IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds},
};

} // namespace

bool setConnectionOptions(int fd) {
    bool all = true;
    // The call stands left of && so that one failed option does not keep the later ones from being
    // set.
    for (const Option &option : kOptions)
        all = ::setsockopt(fd, option.level, option.name, &option.value, sizeof option.value) == 0 && all;
    return all;
}

bool hasConnectionOptions(int fd) {
    for (const Option &option : kOptions) {
        int value = 0;
        socklen_t length = sizeof value;
        if (::getsockopt(fd, option.level, option.name, &value, &length) != 0 || value != option.value)
            return false;
    }
    return true;
}

ConnectionOptions::ConnectionOptions(int listenerFd)
    : inheritance_(setConnectionOptions(listenerFd) ? Inheritance::unknown : Inheritance::perConnection) {}

void ConnectionOptions::apply(int acceptedFd) {
    if (inheritance_ == Inheritance::inherited)
        return;
    if (inheritance_ == Inheritance::unknown) {
        if (hasConnectionOptions(acceptedFd)) {
            inheritance_ = Inheritance::inherited;
            return;
        }
        // The count needs no reset, since the first socket that has the options ends the checking.
        // The 64th without them still falls through and gets them set.
        if (++lacking_ == kCheckedSockets)
            inheritance_ = Inheritance::perConnection;
    }
    (void)setConnectionOptions(acceptedFd);
}

} // namespace greeter::serve
