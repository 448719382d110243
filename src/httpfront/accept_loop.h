// The accept loop: a task on the first worker's reactor that accepts every connection of the
// listening socket and shares them out over all workers, each to the one with the fewest live
// connections (round robin among equals).
//
// Each accepted socket gets the connection options and joins the epoll instance of the chosen
// worker's reactor (Reactor::adopt), which starts serving it at its first event; the loop itself
// neither reads nor writes. After 64 accepts in a row it lets the first worker's connections have
// a turn. Failures follow the accept rules: a peer that gave up while queued is skipped, a
// transient failure logs a retry line and waits the retry delay on a reactor timer (the reactor
// goes on serving meanwhile), and any other failure closes the listening socket, stores the error
// in `result` and stops the first worker's reactor.
#pragma once

#include "httpfront/worker.h"
#include "net/listener.h"
#include "net/sys_error.h"
#include "net/task.h"

#include <memory>
#include <vector>

namespace greeter::httpfront {

// workers must outlive the task; it runs on workers.front()'s reactor thread.
net::DetachedTask acceptConnections(net::Listener listener, const std::vector<std::unique_ptr<Worker>> &workers,
                                    net::NetError &result);

} // namespace greeter::httpfront
