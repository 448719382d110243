// The accept loop: a task on the first worker's reactor that accepts every connection of the
// listening socket and shares them out over all workers, each to the one with the fewest live
// connections (round robin among equals).
//
// Each accepted socket gets the connection options and is handed over to the chosen worker's
// reactor (Reactor::handOver), whose thread adds it to its epoll instance and starts serving it at
// its first event; the loop itself neither reads nor writes. After 64 accepts in a row it lets the first worker's
// connections have a turn. Failures follow the accept rules: a peer that gave up while queued is skipped, a transient
// failure logs a retry line and waits the retry delay on a reactor timer (the reactor goes on serving meanwhile), and
// any other failure closes the listening socket, stores the error in `result` and stops the first worker's reactor.
#pragma once

#include "net/listener.h"
#include "net/memory_budget.h"
#include "net/socket_table.h"
#include "net/sys_error.h"
#include "net/task.h"
#include "serve/worker.h"

#include <memory>
#include <string_view>
#include <vector>

namespace greeter::serve {

// What serving keeps for the life of the process: the workers, and the listening socket's
// readiness, which holds the accept loop's coroutine while it waits (so that the loop is
// reachable from here, not only from the kernel's epoll set).
struct Serving {
    // memoryLimit: the bytes the process may use in all (net::processMemoryLimit).
    explicit Serving(std::int64_t memoryLimit) : budget(memoryLimit) {}

    net::SocketTable sockets; // the connected sockets of every worker, by descriptor
    net::MemoryBudget budget; // what the workers' connections may hold
    std::vector<std::unique_ptr<Worker>> workers;
    net::IoState listenerIo;
};

// serving must outlive the task; it runs on serving.workers.front()'s reactor thread. A failure
// to watch the listening socket ends it at once, as a failure of opening: "listen tcp
// <listenAddress>: epoll_ctl: ...".
net::DetachedTask acceptConnections(net::Listener listener, std::string_view listenAddress, Serving &serving,
                                    net::NetError &result);

} // namespace greeter::serve
