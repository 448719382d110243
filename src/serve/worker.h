// Worker: what one reactor thread owns: its reactor, its pools of buffers, of task frames and of
// request states, the Date of the current second, and scratch buffers that a connection uses only
// while it runs without suspending.
#pragma once

#include "http1/date.h"
#include "net/stream.h"
#include "serve/request_state.h"

#include <string>
#include <string_view>

namespace greeter::serve {

// The reactor and the pools of buffers and task frames are the IoContext of its connections' streams.
struct Worker : net::IoContext {
    Worker() { reactor.addTrimmer(&RequestStatePool::trim, &requestStates); }

    // The IMF-fixdate of the current second, formatted once per second.
    std::string_view currentDate();

    // Gives back scratch storage that an unusually large reply left behind.
    void trimScratch() {
        if (bodyScratch.capacity() > kKeptScratch || replyScratch.capacity() > kKeptScratch)
            releaseScratch();
    }

    RequestStatePool requestStates{&reactor.memory()};
    std::string bodyScratch;  // the handler builds its body here
    std::string replyScratch; // a reply is framed here and sent at once

private:
    static constexpr std::size_t kKeptScratch = 64 * 1024; // bytes of each scratch buffer; every ordinary reply fits
    void releaseScratch();

    http1::DateCache dates_;
};

} // namespace greeter::serve
