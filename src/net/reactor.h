// Reactor: one event loop on one thread: an edge-triggered epoll instance, a timer heap, a list of
// coroutines to resume on the next turn, and the slots of the connected sockets it serves.
//
// New connections join a reactor through handOver() from the one thread that accepts them: the
// reactor's own thread adds the socket to its epoll instance, with its descriptor as the event's
// data, for good, at the start of its next turn; a reactor asleep in epoll_wait is woken for it.
// When the reactor has too many still to take on, the accepting thread adds the socket itself
// (adopt(), which any thread may call). At its first event the reactor gives the socket a slot (SocketSlot, kept in the
// shared SocketTable under its descriptor) and has its starter start a task to serve it. The task waits on the slot's
// IoState. A task may park its socket when it has nothing to do: the task ends, the socket and a few bits stay in the
// slot, and the socket's next readable event starts a new task, as its first did. So a socket between requests costs
// its slot and nothing else. Everything but adopt() is used by the reactor's thread alone, so no connection state is
// ever touched by two threads and no lock is needed.
#pragma once

#include "net/fd.h"
#include "net/memory_budget.h"
#include "net/memory_use.h"
#include "net/socket_table.h"

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <queue>
#include <vector>

struct epoll_event;

namespace greeter::net {

class Reactor;

// Readiness of one registered socket, and the coroutines waiting on it.
struct IoState {
    bool readable = false;   // cleared by the owner when a read comes back short or with EAGAIN
    bool writable = true;    // cleared by the owner when a send comes back with EAGAIN
    bool peerClosed = false; // the peer ended its sending side (or the socket failed): a read will
                             // not block, even after a short one
    std::coroutine_handle<> reader;
    std::coroutine_handle<> writer;
};

// A connected socket that a reactor serves, from its first event until the task serving it
// releases it (Reactor::release closes it). Its address stays the same all that time.
struct SocketSlot {
    Fd socket;
    IoState io;
    bool running = false;        // a task serves the socket; else it is parked, or new
    bool watchingOutput = false; // writability is among the socket's epoll events (watchOutput)
    std::uint8_t kept = 0;       // bits the socket's tasks keep for the next one while parked
    SocketSlot *nextFree = nullptr;
};

// Starts a task that serves slot's socket, on the reactor's thread: at the socket's first event,
// and at the first readable event after it was parked. Before that task ends, it parks or
// releases the slot.
using SocketStarter = void (*)(Reactor &reactor, SocketSlot &slot, void *context);

class Reactor {
public:
    Reactor() = default;
    Reactor(const Reactor &) = delete;
    Reactor &operator=(const Reactor &) = delete;
    ~Reactor();

    // Creates the epoll instance; false (errno set) when that fails. sockets is shared by all the
    // reactors of the process and must outlive them.
    bool open(SocketStarter starter, void *context, SocketTable &sockets);

    // Adds an accepted socket to this reactor's epoll instance: any thread. On failure (errno
    // set) the caller still owns fd.
    bool adopt(int fd);
    // Hands an accepted socket over to this reactor, whose thread adopts it (and closes it if
    // that fails): from one thread only, the same for every call (the accept loop's). False when
    // the reactor has kHandOverRoom sockets still to take on; the caller then adopts fd itself.
    bool handOver(int fd);
    static constexpr std::uint32_t kHandOverRoom = 1024; // sockets handed over and not yet adopted

    // Slots the reactor has, in use or free.
    std::size_t slotCount() const { return slotBlocks_.size() * kSlotsPerBlock; }

    // Sockets handed over or adopted and not yet released: any thread, a moment's count.
    int liveSockets() const { return liveSockets_.load(std::memory_order_relaxed); }

    // Runs the loop on the calling thread until stop() is called from that thread.
    void run();
    void stop() { stopped_ = true; }

    // What this reactor's connections hold; the budget it counts against (null: none), and the
    // streams of its connections that wait on their peer, which the budget may shed.
    MemoryUse &memory() { return memory_; }
    const MemoryUse &memory() const { return memory_; }
    MemoryBudget *budget() const { return budget_; }
    void setBudget(MemoryBudget *budget) { budget_ = budget; }
    StalledStreams &stalled() { return stalled_; }
    // Any thread: the reactor sheds its part of the budget's current round at its next turn.
    void askToShed();

    // A pool that keeps free objects beyond a reserve: trim gives back those the load has not
    // used since the last trim and returns the bytes freed. The reactor trims its pools and its
    // slots kTrimDelayMs after one of them first holds a surplus, and again while one still does.
    using Trim = std::size_t (*)(void *pool);
    void addTrimmer(Trim trim, void *pool);
    void scheduleTrim();
    static constexpr std::int64_t kTrimDelayMs = 500;

    // For tests of the hand-off: hook runs on the reactor's thread each time it is about to sleep
    // in epoll_wait, after its last look at the ring and before it says it sleeps; a socket
    // handed over from there must still be taken on without another event.
    using SleepHook = void (*)(void *context);
    void setSleepHook(SleepHook hook, void *context) {
        sleepHook_ = hook;
        sleepHookContext_ = context;
    }

    // Registers fd (not a connection) for edge-triggered readiness, with state as the event's
    // data; the state must outlive the registration.
    bool watch(int fd, IoState &state);

    // Adds writability to the events of slot's socket, once: before its first wait for room to
    // send. False (errno set) when that fails.
    bool watchOutput(SocketSlot &slot);
    // The task serving slot ends and the socket stays: its next readable event starts a new task.
    void park(SocketSlot &slot) { slot.running = false; }
    // The task serving slot ends, and so does the socket: it is closed and the slot freed.
    void release(SocketSlot &slot);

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
        void await_suspend(std::coroutine_handle<> h) { reactor.addTimer(delayMs, h); }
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

#ifndef NDEBUG
    // How many times the loop has run a coroutine (resumed one, or started a connection's task):
    // unchanged across code that never waits.
    std::uint64_t coroutineRuns() const {
        return coroutineRuns_;
    }
#endif
    // How many turns the loop has begun (a turn: one wait for events and what runs after it).
    std::uint64_t turns() const {
        return turns_;
    }
    SleepAwaiter sleep(std::int64_t delayMs) {
        return {*this, delayMs};
    }
    NextTurnAwaiter nextTurn() {
        return {*this};
    }

private:
    struct Timer {
        std::int64_t deadlineMs;
        std::uint64_t sequence;         // keeps timers of equal deadline in order
        std::coroutine_handle<> waiter; // null: the trim tick
        bool operator>(const Timer &other) const {
            return deadlineMs != other.deadlineMs ? deadlineMs > other.deadlineMs : sequence > other.sequence;
        }
    };

    // epoll_ctl(op) for a connected socket, with its descriptor as the event's data.
    bool controlSocket(int op, int fd, std::uint32_t events);
    // The slot of an adopted socket at its first event, or null (the socket is then closed).
    SocketSlot *takeOn(int fd);
    // Adopts the sockets handed over since the last turn.
    void adoptHandedOver();
    // epoll_wait for up to timeoutMs; when that may block, the thread that hands sockets over
    // wakes it for a new one (and so does a thread that asks it to shed). Called once a turn.
    [[gnu::always_inline]] inline int wait(epoll_event *events, int timeoutMs);
    SocketSlot *newSlot();
    // Frees the blocks of slots that stayed free since the last trim, but one; the bytes freed.
    std::size_t trimSlots();
    void trimPools();
    // Wakes the reactor if it sleeps in epoll_wait: after a store it reads before sleeping.
    void wakeIfAsleep();
    // Arms a timer delayMs from now; reads the clock.
    void addTimer(std::int64_t delayMs, std::coroutine_handle<> waiter);
    void updateClock();
    void startTasks();
    void runDueTimers();
    void runDeferred();
    int pollTimeoutMs() const;
    // Every coroutine the loop runs goes through here.
    void resume(std::coroutine_handle<> h) {
#ifndef NDEBUG
        ++coroutineRuns_;
#endif
        h.resume();
    }

    Fd epoll_;
    Fd wake_;        // an eventfd: written to wake the reactor for a socket handed over
    IoState wakeIo_; // its readiness (the event only interrupts the wait)
    SocketStarter starter_ = nullptr;
    void *context_ = nullptr;
    SocketTable *sockets_ = nullptr;
    std::int64_t nowMs_ = 0; // monotonic milliseconds: read after each wait while a timer is armed

    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
    std::uint64_t timerSequence_ = 0;
    std::vector<std::coroutine_handle<>> deferred_; // resumed on the next turn
    std::vector<std::coroutine_handle<>> resuming_; // deferred_ of the turn being run
    std::vector<SocketSlot *> starting_;            // sockets of this batch whose task is to start

    // Slots come in blocks that stay for the reactor's life, so a slot's address never changes;
    // free ones are kept on a list.
    static constexpr std::size_t kSlotsPerBlock = 256;
    std::vector<std::unique_ptr<SocketSlot[]>> slotBlocks_;
    SocketSlot *freeSlots_ = nullptr;
    FreeCount freeSlotCount_;
    bool stopped_ = false;
    std::uint64_t turns_ = 0;
#ifndef NDEBUG
    std::uint64_t coroutineRuns_ = 0;
#endif

    MemoryUse memory_{this};
    MemoryBudget *budget_ = nullptr;
    StalledStreams stalled_;
    std::uint64_t reportedRound_ = 0; // the budget's, for this reactor
    struct Trimmer {
        Trim trim;
        void *pool;
    };
    static constexpr std::size_t kMostTrimmers = 4;
    Trimmer trimmers_[kMostTrimmers] = {};
    std::size_t trimmerCount_ = 0;

    // Sockets handed over and not yet adopted: a ring of descriptors written by the handing
    // thread alone (at handedIn_) and read by the reactor's thread alone (at takenOut_).
    std::unique_ptr<std::atomic<int>[]> handed_ { new std::atomic<int>[ kHandOverRoom ] };
    alignas(64) std::atomic<std::uint32_t> handedIn_{0};
    std::atomic<bool> shedAsked_{false}; // askToShed() was called since the last turn
    alignas(64) std::atomic<std::uint32_t> takenOut_{0};
    std::atomic<bool> asleep_{false}; // the reactor may be blocked in epoll_wait
    SleepHook sleepHook_ = nullptr;
    void *sleepHookContext_ = nullptr;
    alignas(64) std::atomic<int> liveSockets_{0};
};

} // namespace greeter::net
