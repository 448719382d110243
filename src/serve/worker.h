// Worker: what one reactor thread owns: its reactor, its pools of buffers and of request states,
// the Date of the current second, and scratch buffers that a connection uses only while it runs
// without suspending.
#pragma once

#include "http1/date.h"
#include "net/io_buffer.h"
#include "net/reactor.h"
#include "serve/request_state.h"
#include "serve/server_settings.h"

#include <atomic>
#include <string>
#include <string_view>

namespace greeter::serve {

struct Worker {
    explicit Worker(const ServerSettings &serverSettings) : settings(serverSettings) {}

    // The IMF-fixdate of the current second, formatted once per second.
    std::string_view currentDate();

    // Gives back scratch storage that an unusually large reply left behind.
    void trimScratch();

    const ServerSettings &settings;
    net::Reactor reactor;
    net::BufferPool buffers;
    RequestStatePool requestStates;
    std::string bodyScratch;  // the handler builds its body here
    std::string replyScratch; // a reply is framed here and sent at once

    // Connections handed to this worker and not yet ended: one more from the accept loop, one
    // fewer from the worker's own thread; the accept loop hands the next one to the least busy.
    alignas(64) std::atomic<int> liveConnections{0};

private:
    http1::DateCache dates_;
};

// Starts serving an adopted connection on the worker's reactor thread; owns socket from then on.
void startConnection(net::Reactor &reactor, net::Fd socket, const net::IoState &ready, void *worker);

} // namespace greeter::serve
