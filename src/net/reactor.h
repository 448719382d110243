// Reactor: one event loop on one thread: an edge-triggered epoll instance, a timer heap and a
// list of coroutines to resume on the next turn.
//
// New connections join a reactor through adopt(), which any thread may call: the socket is added
// to the epoll instance with its descriptor as the event's data, and the reactor starts serving it
// when it first reports an event (mostly: the first request has arrived). From then on the
// connection's own IoState is the event's data (claim()). Everything else is used by the reactor's
// thread alone, so no connection state is ever touched by two threads and no lock is needed.
#pragma once

#include "net/fd.h"

#include <coroutine>
#include <cstdint>
#include <queue>
#include <vector>

namespace greeter::net {

class Reactor;

// Readiness of one registered socket, and the coroutine waiting on it. Lives in the socket's
// stream (net/stream.h), in the connection's coroutine frame; registered once, for the life of
// the socket. Its address is even,
// which tells it apart from an adopted socket's descriptor in an event's data.
struct IoState {
    bool readable = false;   // cleared by the owner when a read comes back short or with EAGAIN
    bool writable = true;    // cleared by the owner when a send comes back with EAGAIN
    bool peerClosed = false; // the peer ended its sending side (or the socket failed): a read will
                             // not block, even after a short one
    std::coroutine_handle<> reader;
    std::coroutine_handle<> writer;
};

// Starts serving one adopted connection on the reactor's thread; owns fd from then on. ready is
// the readiness its first event reported. Before it first suspends, the connection either closes
// fd or claims it: an unclaimed socket's next event would start it again.
using ConnectionStarter = void (*)(Reactor &reactor, Fd fd, const IoState &ready, void *context);

class Reactor {
public:
    // Creates the epoll instance; false (errno set) when that fails.
    bool open(ConnectionStarter starter, void *context);

    // Hands an accepted socket to this reactor: any thread. On failure (errno set) the caller
    // still owns fd.
    bool adopt(int fd);

    // Runs the loop on the calling thread until stop() is called from that thread.
    void run();
    void stop() { stopped_ = true; }

    // Registers fd for edge-triggered readiness; the state must outlive the registration.
    bool watch(int fd, IoState &state);
    // Points the events of an adopted socket at its connection's state, from the reactor's thread.
    bool claim(int fd, IoState &state);

    // Monotonic milliseconds, read once per loop turn.
    std::int64_t nowMs() const { return nowMs_; }

    struct ReadableAwaiter {
        IoState &state;
        bool await_ready() const noexcept { return state.readable; }
        void await_suspend(std::coroutine_handle<> h) noexcept { state.reader = h; }
        void await_resume() const noexcept {}
    };
    struct SleepAwaiter {
        Reactor &reactor;
        std::int64_t delayMs;
        bool await_ready() const noexcept { return delayMs <= 0; }
        void await_suspend(std::coroutine_handle<> h) { reactor.addTimer(reactor.nowMs_ + delayMs, h); }
        void await_resume() const noexcept {}
    };

    // Resumes the caller on the next loop turn, after that turn's events: lets a long task
    // give way to the connections of the same reactor.
    struct NextTurnAwaiter {
        Reactor &reactor;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { reactor.resumeNextTurn(h); }
        void await_resume() const noexcept {}
    };
    void resumeNextTurn(std::coroutine_handle<> h) { deferred_.push_back(h); }

    static ReadableAwaiter readable(IoState &state) { return {state}; }
    SleepAwaiter sleep(std::int64_t delayMs) { return {*this, delayMs}; }
    NextTurnAwaiter nextTurn() { return {*this}; }

private:
    struct Timer {
        std::int64_t deadlineMs;
        std::uint64_t sequence; // keeps timers of equal deadline in order
        std::coroutine_handle<> waiter;
        bool operator>(const Timer &other) const {
            return deadlineMs != other.deadlineMs ? deadlineMs > other.deadlineMs : sequence > other.sequence;
        }
    };

    void addTimer(std::int64_t deadlineMs, std::coroutine_handle<> waiter);
    void updateClock();
    void startAdopted();
    void runDueTimers();
    void runDeferred();
    int pollTimeoutMs() const;

    Fd epoll_;
    ConnectionStarter starter_ = nullptr;
    void *context_ = nullptr;
    std::int64_t nowMs_ = 0;

    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
    std::uint64_t timerSequence_ = 0;
    std::vector<std::coroutine_handle<>> deferred_; // resumed on the next turn
    std::vector<std::coroutine_handle<>> resuming_; // deferred_ of the turn being run

    struct Adopted {
        int fd;
        IoState ready;
    };
    std::vector<Adopted> adopted_; // adopted sockets whose first event came in this batch
    bool stopped_ = false;
};

} // namespace greeter::net
