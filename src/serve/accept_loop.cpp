#include "serve/accept_loop.h"

#include "log/logger.h"
#include "serve/accept_policy.h"
#include "serve/connection_options.h"

#include <cerrno>
#include <sys/socket.h>

namespace greeter::serve {
namespace {

constexpr int kAcceptBatch = 64; // accepts in a row before the home worker's connections get a turn

} // namespace

net::DetachedTask acceptConnections(net::Listener listener, std::string_view listenAddress, Serving &serving,
                                    net::NetError &result) {
    const std::vector<std::unique_ptr<Worker>> &workers = serving.workers;
    net::Reactor &reactor = workers.front()->reactor;
    net::IoState &io = serving.listenerIo;
    io.readable = true; // accept at once; the backlog says when it is empty
    if (!reactor.watch(listener.fd.get(), io)) {
        result = net::NetError{"listen", std::string(listenAddress), net::SysError{"epoll_ctl", errno}};
        reactor.stop();
        co_return;
    }
    ConnectionOptions options(listener.fd.get());

    std::size_t next = 0;
    std::chrono::milliseconds delay{0};
    int batch = 0;
    for (;;) {
        int fd = ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            delay = std::chrono::milliseconds{0};
            net::Fd socket(fd);
            options.apply(fd);
            std::size_t chosen = leastBusy(workers, next);
            net::Reactor &target = workers[chosen]->reactor;
            // The worker's own thread adds the socket to its epoll set; when it has a backlog of
            // sockets still to add, this thread does.
            if (target.handOver(fd) || target.adopt(fd))
                (void)socket.release(); // the worker serves it now (else it closes unserved)
            next = chosen + 1 == workers.size() ? 0 : chosen + 1;
            if (++batch == kAcceptBatch) {
                batch = 0;
                co_await reactor.nextTurn(); // the home worker's connections get their turn
            }
            continue;
        }
        int code = errno;
        AcceptErrorKind kind = classifyAcceptError(code);
        if (kind == AcceptErrorKind::skip)
            continue;
        batch = 0;
        if (kind == AcceptErrorKind::drained) {
            io.readable = false;
            co_await net::Reactor::readable(io);
            continue;
        }
        net::NetError error{"accept", listener.boundAddress, net::SysError{"accept4", code}};
        if (kind == AcceptErrorKind::fatal) {
            listener.fd.reset();
            result = std::move(error);
            reactor.stop();
            co_return;
        }
        delay = nextAcceptRetryDelay(delay);
        log::print("http: Accept error: " + error.text() + "; retrying in " + formatRetryDelay(delay));
        co_await reactor.sleep(delay.count());
    }
}

} // namespace greeter::serve
