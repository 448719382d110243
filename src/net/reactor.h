// Reactor: one event loop on one thread: an edge-triggered epoll instance, an eventfd for
// wake-ups, an inbox of new connections handed over by the accept loop, and a timer heap.
//
// Only the inbox crosses threads: the accept loop calls post() from its own thread; every other
// member is used by the reactor's thread alone. A new connection is registered and started by the
// reactor itself, so no connection state is ever touched by two threads.
#pragma once

#include "net/fd.h"

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <mutex>
#include <queue>
#include <span>
#include <vector>

namespace greeter::net {

class Reactor;

// Readiness of one registered socket, and the coroutine waiting on it. Lives in the
// connection's coroutine frame; registered once, for the life of the socket.
struct IoState {
    bool readable = false;   // cleared by the owner when a read comes back short or with EAGAIN
    bool writable = true;    // cleared by the owner when a send comes back with EAGAIN
    bool peerClosed = false; // the peer ended its sending side (or the socket failed): a read will
                             // not block, even after a short one
    std::coroutine_handle<> reader;
    std::coroutine_handle<> writer;
};

// Starts serving one accepted connection on the reactor's thread; owns fd from then on.
using ConnectionStarter = void (*)(Reactor &reactor, Fd fd, void *context);

class Reactor {
public:
    // Creates the epoll instance and the eventfd; false (errno set) when either fails.
    bool open(ConnectionStarter starter, void *context);

    // Hands accepted sockets to this reactor, under one lock for the batch. Any thread. Returns
    // true when the reactor may be asleep and needs wake().
    bool post(std::span<const int> fds);
    void wake();

    // Runs the loop for ever on the calling thread.
    [[noreturn]] void run();

    // Registers fd for edge-triggered readiness; the state must outlive the registration.
    bool watch(int fd, IoState &state);

    // Monotonic milliseconds, read once per loop turn.
    std::int64_t nowMs() const { return nowMs_; }

    struct ReadableAwaiter {
        IoState &state;
        bool await_ready() const noexcept { return state.readable; }
        void await_suspend(std::coroutine_handle<> h) noexcept { state.reader = h; }
        void await_resume() const noexcept {}
    };
    struct WritableAwaiter {
        IoState &state;
        bool await_ready() const noexcept { return state.writable; }
        void await_suspend(std::coroutine_handle<> h) noexcept { state.writer = h; }
        void await_resume() const noexcept {}
    };
    struct SleepAwaiter {
        Reactor &reactor;
        std::int64_t delayMs;
        bool await_ready() const noexcept { return delayMs <= 0; }
        void await_suspend(std::coroutine_handle<> h) { reactor.addTimer(reactor.nowMs_ + delayMs, h); }
        void await_resume() const noexcept {}
    };

    static ReadableAwaiter readable(IoState &state) { return {state}; }
    static WritableAwaiter writable(IoState &state) { return {state}; }
    SleepAwaiter sleep(std::int64_t delayMs) { return {*this, delayMs}; }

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
    void startPosted();
    void runDueTimers();
    int pollTimeoutMs() const;

    Fd epoll_;
    Fd wakeFd_;
    ConnectionStarter starter_ = nullptr;
    void *context_ = nullptr;
    std::int64_t nowMs_ = 0;

    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
    std::uint64_t timerSequence_ = 0;
    std::vector<std::coroutine_handle<>> ready_; // resumed after each epoll batch

    std::mutex inboxLock_;
    std::vector<int> inbox_;          // guarded by inboxLock_
    std::vector<int> starting_;       // the reactor's own copy while it starts them
    std::atomic<bool> posted_{false}; // the inbox may hold sockets: lets the loop skip the lock
    std::atomic<bool> sleeping_{false};
};

} // namespace greeter::net
