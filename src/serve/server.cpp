#include "serve/server.h"

#include "net/cgroup_limits.h"
#include "serve/accept_loop.h"
#include "serve/connection.h"
#include "serve/leak_check_stop.h"
#include "serve/worker.h"
#include "text/decimal.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <vector>

namespace greeter::serve {
namespace {

// Splits "host:port" ("[v6]:port" too); false when the port is not a number.
bool splitHostPort(std::string_view address, std::string &host, std::uint16_t &port) {
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view h = address.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    std::string_view p = address.substr(colon + 1);
    if (p.size() > 5)
        return false;
    const std::optional<std::uint64_t> value = text::parseDecimal(p, 65535);
    if (!value)
        return false;
    host.assign(h);
    port = static_cast<std::uint16_t>(*value);
    return true;
}

// A worker thread's body: its reactor, for the life of the process.
void *runReactor(void *worker) {
    static_cast<Worker *>(worker)->reactor.run();
    return nullptr;
}

// One reactor per CPU that the process may use: those of its affinity mask, but no more than its
// cgroup's CPU quota amounts to, as more threads would only share that quota.
int workerCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (n < 1)
        n = 1;
    if (const std::optional<int> limit = net::cgroupCpuLimit(); limit && *limit < n)
        n = *limit;
    return n;
}

} // namespace

std::variant<net::Listener, net::NetError> openListener(const ServerSettings &settings) {
    std::string host;
    std::uint16_t port = 0;
    if (!splitHostPort(settings.listenAddress, host, port))
        return net::NetError{"listen", settings.listenAddress, net::SysError{"socket", EINVAL}};
    return net::openListener(host, port);
}

net::NetError runAcceptLoop(net::Listener listener, const ServerSettings &settings) {
    // Setting up serving is part of opening: its failures read "listen tcp :8080: <call>: ...".
    const auto setupError = [&](const char *call, int code) {
        return net::NetError{"listen", settings.listenAddress, net::SysError{call, code}};
    };
    // Serving lives as long as the process: the worker threads never end, so it is never freed.
    auto *serving = new Serving(net::processMemoryLimit());
    if (serving->sockets.capacity() == 0)
        return setupError("mmap", errno);
    std::vector<std::unique_ptr<Worker>> &workers = serving->workers;
    int count = workerCount();
    for (int i = 0; i < count; ++i) {
        auto worker = std::make_unique<Worker>();
        if (!worker->reactor.open(startConnection, worker.get(), serving->sockets))
            return setupError("epoll_create1", errno);
        serving->budget.join(worker->reactor);
        workers.push_back(std::move(worker));
    }
    if (int code = startLeakCheckStop(*serving); code != 0)
        return setupError("pthread_create", code);
    for (std::size_t i = 1; i < workers.size(); ++i) {
        pthread_t thread;
        if (int code = ::pthread_create(&thread, nullptr, runReactor, workers[i].get()); code != 0)
            return setupError("pthread_create", code);
        ::pthread_detach(thread);
    }

    // The first worker runs here, with the accept loop; it stops when the loop ends.
    net::NetError result;
    acceptConnections(std::move(listener), settings.listenAddress, *serving, result);
    workers.front()->reactor.run();
    return result;
}

net::NetError serve(const ServerSettings &settings) {
    blockLeakCheckSignal();
    auto opened = openListener(settings);
    if (auto *error = std::get_if<net::NetError>(&opened))
        return *error;
    return runAcceptLoop(std::move(std::get<net::Listener>(opened)), settings);
}

} // namespace greeter::serve
