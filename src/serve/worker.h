// Worker: what one reactor thread owns: its reactor, its pools of buffers, of task frames and of
// request states, the Date of the current second, and scratch buffers that its connections share,
// each used by one connection at a time and only while it runs without waiting.
#pragma once

#include "http1/date.h"
#include "net/reactor.h"
#include "net/stream.h"
#include "serve/request_state.h"
#include "text/byte_buffer.h"

#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>

namespace greeter::serve {

// The buffer a reply is written into and sent from, one per worker for all its connections: a
// connection writes its reply there and hands it to the socket before it next waits (what the
// socket does not take, the stream copies into its own output buffer), so no two connections ever
// need it at once. Replies held back for the pipelined requests behind them stay at its start,
// and the next reply follows them, while no wait comes in between (the stream takes in what is
// held before it waits). Debug builds check that no coroutine of the reactor ran in between,
// which is what any wait would have let happen.
class ReplyScratch {
public:
    static constexpr std::size_t kKeptCapacity = 64 * 1024; // bytes kept; every ordinary reply fits

    explicit ReplyScratch(const net::Reactor &reactor) : reactor_(reactor) {}
    ReplyScratch(const ReplyScratch &) = delete;
    ReplyScratch &operator=(const ReplyScratch &) = delete;

    // The buffer to write a reply into, after held: the replies before it that are still held at
    // the buffer's start (the view take() gave, or empty: the buffer is emptied).
    text::ByteBuffer &start(std::string_view held) {
#ifndef NDEBUG
        assert(!started_ && "one reply at a time in the reply scratch");
        assert((held.empty() || (held.data() == bytes_.data() && held.size() == bytes_.size() &&
                                 reactor_.coroutineRuns() == startedAt_)) &&
               "held replies are the scratch's own, with no wait since");
        started_ = true;
        startedAt_ = reactor_.coroutineRuns();
#endif
        if (held.empty())
            bytes_.clear();
        return bytes_;
    }
    // The replies written since start() emptied the buffer, to be handed to the socket now or held;
    // the view lasts until the next start() that empties it.
    std::string_view take() {
#ifndef NDEBUG
        assert(started_ && reactor_.coroutineRuns() == startedAt_ && "the reply scratch is not held across a wait");
        started_ = false;
#endif
        return bytes_.view();
    }
    // Gives back the storage an unusually large reply left behind.
    void trim() {
        if (bytes_.capacity() > kKeptCapacity)
            bytes_.release();
    }

private:
    [[maybe_unused]] const net::Reactor &reactor_; // read by the debug checks
    text::ByteBuffer bytes_;
#ifndef NDEBUG
    bool started_ = false;
    std::uint64_t startedAt_ = 0;
#endif
};

// The reactor and the pools of buffers and task frames are the IoContext of its connections' streams.
struct Worker : net::IoContext {
    Worker() { reactor.addTrimmer(&RequestStatePool::trim, &requestStates); }

    // The IMF-fixdate of the current second, formatted once per second. The clock is read once per
    // turn of the reactor's loop: the replies that one turn serves (the pipelined requests of its
    // connections) share its reading, a turn being far shorter than a second.
    std::string_view currentDate();

    // Gives back scratch storage that an unusually large reply left behind.
    void trimScratch() {
        if (bodyScratch.capacity() > ReplyScratch::kKeptCapacity)
            bodyScratch.release();
        replyScratch.trim();
    }

    RequestStatePool requestStates{&reactor.memory()};
    text::ByteBuffer bodyScratch;       // the handler builds its body here (OutgoingReply::reset)
    ReplyScratch replyScratch{reactor}; // a reply is written here and sent at once

private:
    http1::DateCache dates_;
    std::string_view date_;                      // the Date of the turn below
    std::uint64_t dateTurn_ = ~std::uint64_t{0}; // reactor.turns() when the clock was last read
};

} // namespace greeter::serve
