// MemoryBudget: how much the connections of all reactors together may hold beyond their fixed
// cost, and the shedding that keeps them within it.
//
// Each reactor counts what its connections hold (MemoryUse). When a reactor's count has grown by
// a step, it sums the counts of all (check); past the high mark a shedding cycle begins, which
// closes connections that wait on their peer (StalledStreams) until the sum is below the low
// mark. The cycle runs in rounds of falling weight, from that of the heaviest stall: every reactor
// closes its stalled connections that weigh the round's floor or more, heaviest first; when no
// reactor has one of that weight left and more must go, the floor halves for all. So the heaviest
// connections of the process go first, one that holds little goes last, and one that is moving
// (not waiting on its peer) is never closed. What the count grows by while a cycle runs is shed
// in the same cycle. A shed connection is reset without a reply; its task ends at its next event.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace greeter::net {

class Reactor;

// A stream that waits on its peer (for input, or for room to send), in the list of its reactor.
struct Stall {
    Stall *prev = nullptr;
    Stall *next = nullptr;
    std::int64_t weight = 0; // bytes it holds: its buffers, and what the kernel queues for it
    int socket = -1;
    bool shed = false; // closed by the budget while it waited
};

// The stalled streams of one reactor, used by its thread alone.
class StalledStreams {
public:
    StalledStreams() { head_.prev = head_.next = &head_; }
    StalledStreams(const StalledStreams &) = delete;
    StalledStreams &operator=(const StalledStreams &) = delete;

    void add(Stall &stall) {
        stall.next = &head_;
        stall.prev = head_.prev;
        head_.prev->next = &stall;
        head_.prev = &stall;
    }
    static void remove(Stall &stall) {
        if (stall.next == nullptr)
            return;
        stall.prev->next = stall.next;
        stall.next->prev = stall.prev;
        stall.prev = stall.next = nullptr;
    }
    // The heaviest stall that weighs at least floor, or null.
    Stall *heaviest(std::int64_t floor) const;

private:
    Stall head_;
};

class MemoryBudget {
public:
    // The budget of a process that may use limitBytes of memory in all: its connections may hold
    // half of it (the high mark), and a shedding cycle brings them down to three eighths (the low
    // mark). The other half is left to what the count does not see: the program and its pools'
    // reserves, the kernel's socket structures and the queues of connections that are moving.
    explicit MemoryBudget(std::int64_t limitBytes) : high_(limitBytes / 2), low_(limitBytes / 8 * 3) {}
    MemoryBudget(const MemoryBudget &) = delete;
    MemoryBudget &operator=(const MemoryBudget &) = delete;

    // Makes reactor count against the budget; before any reactor runs.
    void join(Reactor &reactor);

    std::int64_t highMark() const { return high_; }
    std::int64_t lowMark() const { return low_; }
    // What the reactors' connections hold, as last published, less what shed ones still hold.
    std::int64_t held() const;

    // By a reactor's thread whose count grew by a step: past the high mark, begins a shedding
    // cycle, or makes the one under way shed more.
    void check();
    // By a reactor's thread: a stream stalls with weight (the first round of a cycle begins at the
    // weight of the heaviest stall since the last cycle began).
    void noteStall(std::int64_t weight) {
        if (weight > heaviestStall_.load(std::memory_order_relaxed))
            heaviestStall_.store(weight, std::memory_order_relaxed);
    }

    // Room for bytes that a connection needs for a moment, beyond what the count sees (a long
    // reply built and framed): granted while the count and the room granted stay within the high
    // mark, or when no other room is granted, so that one such connection always goes on. Refused
    // room begins a shedding cycle; the caller waits and asks again.
    bool tryReserve(std::int64_t bytes);
    void release(std::int64_t bytes) { reserved_.fetch_sub(bytes, std::memory_order_acq_rel); }
    // By a reactor's thread that was asked to shed: closes its part of the current round.
    // reportedRound is the reactor's own: the last round in which it had nothing left to shed.
    void shed(StalledStreams &stalled, std::uint64_t &reportedRound);
    // By a reactor's thread: a shed stream has given back what it held.
    void shedDone(std::int64_t weight) { pending_.fetch_sub(weight, std::memory_order_relaxed); }

private:
    void startRound(std::int64_t floor);
    void shedOne(Stall &stall);

    const std::int64_t high_;
    const std::int64_t low_;
    std::vector<Reactor *> reactors_;
    std::atomic<std::int64_t> toShed_{0};        // bytes the current cycle still has to shed; <= 0: none
    std::atomic<std::int64_t> floor_{0};         // the current round sheds stalls of this weight or more
    std::atomic<std::uint64_t> round_{0};        // rounds so far, of every cycle
    std::atomic<std::size_t> exhausted_{0};      // reactors with nothing left to shed in this round
    std::atomic<std::int64_t> pending_{0};       // bytes that shed streams still hold
    std::atomic<std::int64_t> reserved_{0};      // room granted by tryReserve and not yet released
    std::atomic<std::int64_t> heaviestStall_{0}; // since the last cycle began
};

} // namespace greeter::net
