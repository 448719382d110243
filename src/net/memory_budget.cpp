#include "net/memory_budget.h"

#include "net/reactor.h"

#include <algorithm>
#include <bit>
#include <sys/socket.h>

namespace greeter::net {

Stall *StalledStreams::heaviest(std::int64_t floor) const {
    Stall *heaviest = nullptr;
    for (Stall *s = head_.next; s != &head_; s = s->next)
        if (s->weight >= floor && (heaviest == nullptr || s->weight > heaviest->weight))
            heaviest = s;
    return heaviest;
}

void MemoryBudget::join(Reactor &reactor) {
    reactors_.push_back(&reactor);
    reactor.setBudget(this);
    // Each reactor looks at the sum whenever its own count has grown by a step: all of them
    // together pass the high mark by an eighth of it at most before one looks.
    const std::int64_t step =
        std::max<std::int64_t>(high_ / 8 / static_cast<std::int64_t>(reactors_.size()), 64 * 1024);
    for (Reactor *joined : reactors_)
        joined->memory().joinBudget(*this, step);
}

std::int64_t MemoryBudget::held() const {
    std::int64_t held = -pending_.load(std::memory_order_relaxed);
    for (const Reactor *reactor : reactors_)
        held += reactor->memory().published();
    return held;
}

void MemoryBudget::check() {
    const std::int64_t held = this->held() + reserved_.load(std::memory_order_acquire);
    if (held <= high_)
        return;
    // What must go to reach the low mark; a cycle under way sheds that much in all.
    std::int64_t toShed = toShed_.load(std::memory_order_acquire);
    while (toShed < held - low_) {
        if (toShed_.compare_exchange_weak(toShed, held - low_, std::memory_order_acq_rel)) {
            if (toShed <= 0) {
                const std::int64_t heaviest = heaviestStall_.exchange(0, std::memory_order_relaxed);
                startRound(static_cast<std::int64_t>(
                    std::bit_floor(static_cast<std::uint64_t>(std::max<std::int64_t>(heaviest, 1)))));
            }
            return;
        }
    }
}

bool MemoryBudget::tryReserve(std::int64_t bytes) {
    std::int64_t reserved = reserved_.load(std::memory_order_acquire);
    for (;;) {
        if (reserved > 0 && held() + reserved + bytes > high_) {
            check();
            return false;
        }
        if (reserved_.compare_exchange_weak(reserved, reserved + bytes, std::memory_order_acq_rel))
            return true;
    }
}

void MemoryBudget::startRound(std::int64_t floor) {
    exhausted_.store(0, std::memory_order_relaxed);
    floor_.store(floor, std::memory_order_relaxed);
    round_.fetch_add(1, std::memory_order_acq_rel);
    for (Reactor *reactor : reactors_)
        reactor->askToShed();
}

void MemoryBudget::shedOne(Stall &stall) {
    StalledStreams::remove(stall);
    stall.shed = true;
    pending_.fetch_add(stall.weight, std::memory_order_relaxed);
    toShed_.fetch_sub(stall.weight, std::memory_order_acq_rel);
    // A reset, not a close in order: what the kernel queues for the peer goes at once. The task
    // that waits on the socket sees its end (and a failed send) at the next event.
    const linger reset{1, 0};
    ::setsockopt(stall.socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::shutdown(stall.socket, SHUT_RDWR);
}

void MemoryBudget::shed(StalledStreams &stalled, std::uint64_t &reportedRound) {
    for (;;) {
        if (toShed_.load(std::memory_order_acquire) <= 0)
            return;
        const std::uint64_t round = round_.load(std::memory_order_acquire);
        const std::int64_t floor = floor_.load(std::memory_order_relaxed);
        if (Stall *stall = stalled.heaviest(floor)) {
            shedOne(*stall);
            continue;
        }
        if (reportedRound == round)
            return; // asked again when the next round begins
        reportedRound = round;
        if (exhausted_.fetch_add(1, std::memory_order_acq_rel) + 1 < reactors_.size())
            return;
        // No reactor has a stall of this weight left: the next round takes lighter ones.
        if (floor <= 1) {
            toShed_.store(0, std::memory_order_release); // nothing that waits is left to shed
            return;
        }
        startRound(floor / 2);
    }
}

} // namespace greeter::net
