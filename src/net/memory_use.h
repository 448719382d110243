// MemoryUse: what one reactor's connections hold beyond their fixed cost, and the surplus its
// pools keep after a peak.
//
// The count covers the storage of the connections' buffers (blocks lent by the pool, storage grown
// beyond a block) and, for a connection that waits for room to send, the bytes the kernel holds
// queued for it. Only the reactor's thread changes it; the other threads read the value it
// publishes (MemoryBudget sums them). Each time the count grows past its next check the budget
// is consulted; so a reactor looks at the others' counts about once per step of its own growth,
// never per request.
//
// The pools tell it when they keep more free objects than their reserve; the reactor then trims
// them a little later (Reactor's trim tick), giving back what the load has stopped using.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace greeter::net {

class MemoryBudget;
class Reactor;

class MemoryUse {
public:
    explicit MemoryUse(Reactor *reactor = nullptr) : reactor_(reactor) {}
    MemoryUse(const MemoryUse &) = delete;
    MemoryUse &operator=(const MemoryUse &) = delete;

    void grow(std::int64_t bytes) {
        held_ += bytes;
        published_.store(held_, std::memory_order_relaxed);
        if (held_ >= nextCheck_)
            passedCheck();
    }
    void shrink(std::int64_t bytes) {
        held_ -= bytes;
        published_.store(held_, std::memory_order_relaxed);
        if (held_ + step_ < nextCheck_)
            nextCheck_ = held_ + step_;
    }

    // By the reactor's thread.
    std::int64_t held() const { return held_; }
    // By any thread: the count as last published.
    std::int64_t published() const { return published_.load(std::memory_order_relaxed); }

    // A pool keeps more free objects than its reserve: the reactor trims it soon.
    void surplusAppeared() {
        if (!trimDue_)
            scheduleTrim();
    }
    void trimDone() { trimDue_ = false; }

    // The count is checked against budget every step bytes of growth; before the reactors run.
    void joinBudget(MemoryBudget &budget, std::int64_t step) {
        budget_ = &budget;
        step_ = step;
        nextCheck_ = held_ + step;
    }

private:
    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max() / 2;

    void passedCheck();
    void scheduleTrim();

    Reactor *reactor_;
    MemoryBudget *budget_ = nullptr;
    std::int64_t held_ = 0;
    std::int64_t step_ = kNever;
    std::int64_t nextCheck_ = kNever;
    bool trimDue_ = false;
    std::atomic<std::int64_t> published_{0};
};

// The free objects of a pool, and the fewest it has had since its last trim: objects that stayed
// free all that time are more than the load needs, and a trim gives them back.
class FreeCount {
public:
    std::size_t count() const { return count_; }
    void taken() {
        --count_;
        if (count_ < leastSinceTrim_)
            leastSinceTrim_ = count_;
    }
    void given(std::size_t n = 1) { count_ += n; }
    // How many free objects a trim gives back now, keeping reserve.
    std::size_t surplus(std::size_t reserve) const {
        const std::size_t idle = leastSinceTrim_ < count_ ? leastSinceTrim_ : count_;
        return idle > reserve ? idle - reserve : 0;
    }
    // n free objects went back; a new period begins.
    void trimmed(std::size_t n) {
        count_ -= n;
        leastSinceTrim_ = count_;
    }

private:
    std::size_t count_ = 0;
    std::size_t leastSinceTrim_ = 0;
};

} // namespace greeter::net
