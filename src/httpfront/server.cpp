/*
 * Opens the listening socket, starts one detached reactor thread per usable CPU and accepts
 * connections on the calling thread. Accepted descriptors are dealt to the reactors in turn, but
 * collect in per-reactor lists and move over in batches. Each accept error is sorted into a kind
 * that decides whether the loop goes on at once, waits for the socket, sleeps or returns. Whatever
 * ends the loop comes back to the caller of serve as a NetError.
 */
#include "httpfront/server.h"

#include "httpfront/worker.h"
#include "log/logger.h"

#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace greeter::httpfront {
namespace {

constexpr std::chrono::milliseconds kFirstRetryDelay{5};
constexpr std::chrono::milliseconds kMaxRetryDelay{1000};
constexpr int kKeepAliveSeconds = 15; // TCP keep-alive idle time and probe interval
constexpr int kAcceptBatch = 64;      // accepts between two hand-offs to the reactors

// Splits "host:port" ("[v6]:port" too); false when the port is not a number.
bool splitHostPort(std::string_view address, std::string &host, std::uint16_t &port) {
    // Searching from the right keeps IPv6 colons in the host: "[::1]:8080" splits into "[::1]" and
    // "8080", and the brackets are then dropped. ":8080" gives an empty host.
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view h = address.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    std::string_view p = address.substr(colon + 1);
    unsigned value = 0;
    // Five digits give at most 99999, so the sum below cannot overflow before the range check.
    if (p.empty() || p.size() > 5)
        return false;
    for (char ch : p) {
        if (ch < '0' || ch > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(ch - '0');
    }
    if (value > 65535)
        return false;
    // The outputs are written only once everything has parsed; on false they keep their old
    // values.
    host.assign(h);
    port = static_cast<std::uint16_t>(value);
    return true;
}

// TCP_NODELAY, then keep-alive with 15 s idle time and probe interval; failures are ignored.
void setConnectionOptions(int fd) {
    int on = 1, seconds = kKeepAliveSeconds;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
}

// Counts the CPUs this process may run on, not those of the machine. The result is at least 1,
// which the modulo in the accept loop relies on.
int workerCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

} // namespace

AcceptErrorKind classifyAcceptError(int code) {
    switch (code) {
    case EAGAIN:
        return AcceptErrorKind::drained; // on a non-blocking listener it only says the backlog is empty
    case ECONNABORTED:
        return AcceptErrorKind::skip;
    case EINTR:
    case EMFILE:
    case ETIMEDOUT:
        return AcceptErrorKind::transient;
    default:
        return AcceptErrorKind::fatal;
    }
}

std::chrono::milliseconds nextAcceptRetryDelay(std::chrono::milliseconds previous) {
    // Zero stands for no earlier failure. Repeated failures give 5, 10, 20, 40, 80, 160, 320 and
    // 640 ms; the next doubling, 1280, is cut to 1000.
    if (previous.count() <= 0)
        return kFirstRetryDelay;
    return previous * 2 > kMaxRetryDelay ? kMaxRetryDelay : previous * 2;
}

std::string formatRetryDelay(std::chrono::milliseconds delay) {
    // Only whole seconds use the short form: 1000 gives "1s", while 1500 would give "1500ms".
    if (delay.count() % 1000 == 0)
        return std::to_string(delay.count() / 1000) + "s";
    return std::to_string(delay.count()) + "ms";
}

std::variant<net::Listener, net::NetError> openListener(const ServerSettings &settings) {
    std::string host;
    std::uint16_t port = 0;
    if (!splitHostPort(settings.listenAddress, host, port))
        return net::NetError{"listen", settings.listenAddress, net::SysError{"socket", EINVAL}};
    return net::openListener(host, port);
}

net::NetError runAcceptLoop(net::Listener listener, const ServerSettings &settings) {
    // The workers live as long as the process: their threads never end.
    auto *workers = new std::vector<std::unique_ptr<Worker>>();
    int count = workerCount();
    for (int i = 0; i < count; ++i) {
        auto worker = std::make_unique<Worker>(settings);
        // The reactor keeps a raw pointer to the worker. It stays valid when the unique_ptr moves
        // into the vector, because the object itself does not move.
        if (!worker->reactor.open(startConnection, worker.get()))
            return net::NetError{"listen", listener.boundAddress, net::SysError{"epoll_create1", errno}};
        workers->push_back(std::move(worker));
    }
    // Threads start only after every reactor has opened, so the early return above leaves none
    // running.
    for (auto &worker : *workers)
        std::thread([w = worker.get()] { w->reactor.run(); }).detach();

    // Accepted sockets wait here, per reactor, until the backlog is drained or a batch is full;
    // then each reactor gets its share under one lock and at most one wake-up.
    std::vector<std::vector<int>> accepted(workers->size());
    for (auto &share : accepted)
        share.reserve(kAcceptBatch);
    auto handOff = [&] {
        for (std::size_t i = 0; i < accepted.size(); ++i) {
            if (accepted[i].empty())
                continue;
            net::Reactor &reactor = (*workers)[i]->reactor;
            // The wake-up is needed only when post returns true.
            if (reactor.post(accepted[i]))
                reactor.wake();
            accepted[i].clear();
        }
    };

    std::size_t next = 0;
    std::chrono::milliseconds delay{0};
    int batch = 0;
    for (;;) {
        // Both flags are set in the accept call itself, so the descriptor never exists without
        // close-on-exec, even if another thread forks.
        int fd = ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            // A success ends the run of failures, so the next one starts again at 5 ms.
            delay = std::chrono::milliseconds{0};
            setConnectionOptions(fd);
            accepted[next].push_back(fd);
            // Round robin: with three workers the shares are filled 0, 1, 2, 0, and the position
            // carries over from batch to batch.
            next = (next + 1) % workers->size();
            if (++batch == kAcceptBatch) {
                handOff();
                batch = 0;
            }
            continue;
        }
        // Saved at once, since the calls below may change errno.
        int code = errno;
        AcceptErrorKind kind = classifyAcceptError(code);
        if (kind == AcceptErrorKind::skip)
            continue;
        // Everything past this point waits, sleeps or returns, so a partly filled batch must go
        // out first or its connections would sit unserved.
        handOff();
        batch = 0;
        if (kind == AcceptErrorKind::drained) {
            pollfd pending{listener.fd.get(), POLLIN, 0};
            (void)::poll(&pending, 1, -1);
            continue;
        }
        net::NetError error{"accept", listener.boundAddress, net::SysError{"accept4", code}};
        if (kind == AcceptErrorKind::fatal) {
            // Closes the listening socket before the error is returned, so no new peers queue on
            // it.
            listener.fd.reset();
            return error;
        }
        delay = nextAcceptRetryDelay(delay);
        log::print("http: Accept error: " + error.text() + "; retrying in " + formatRetryDelay(delay));
        std::this_thread::sleep_for(delay);
    }
}

net::NetError serve(const ServerSettings &settings) {
    auto opened = openListener(settings);
    if (auto *error = std::get_if<net::NetError>(&opened))
        return *error;
    return runAcceptLoop(std::move(std::get<net::Listener>(opened)), settings);
}

} // namespace greeter::httpfront
