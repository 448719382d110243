/*
 * Runs coroutine tasks to completion on the test's own thread and checks when they start, who owns
 * their frames, how results travel back and how much stack and heap they use. A test body is not a
 * coroutine, so it hands a task to a detached one, which awaits it and writes the result into a
 * variable of the test. Tasks that must suspend wait at a gate, and the test's release call runs
 * the whole chain onward before it returns. The frame pool is passed to the task functions by
 * reference and has to outlive their tasks, so each test declares it first.
 */
#include "net/task.h"
#include "support/allocation_counter.h"

#include <algorithm>
#include <array>
#include <coroutine>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace greeter::net {
namespace {

// A task owns its coroutine frame, so a copy would leave two owners to destroy the same frame.
static_assert(!std::is_copy_constructible_v<Task<int>> && !std::is_copy_assignable_v<Task<int>>);
static_assert(std::is_nothrow_move_constructible_v<Task<int>>);

// Awaits task on a coroutine of its own and keeps the result; runs until the task first waits.
template <typename T> struct Outcome {
    // Set after value, so a task still waiting is told apart from one whose result happens to
    // equal T{}.
    bool done = false;
    T value{};
};
// The task is a by-value parameter and so lives in this coroutine's frame for as long as the await
// lasts, even after the caller has returned. The outcome is only referred to and must outlive the
// wait.
template <typename T> DetachedTask awaitInto(Task<T> task, Outcome<T> &outcome) {
    outcome.value = co_await std::move(task);
    outcome.done = true;
}
DetachedTask awaitVoid(Task<void> task, bool &done) {
    co_await std::move(task);
    done = true;
}

// The body has no use for the pool: being a parameter of the coroutine is what lets the frame be
// taken from it.
Task<int> setFlag(FramePool &, bool &ran) {
    ran = true;
    co_return 7;
}

TEST(Task, DoesNotStartUntilAwaited) {
    FramePool pool;
    bool ran = false;
    Task<int> task = setFlag(pool, ran);
    EXPECT_FALSE(ran) << "calling a task only makes its frame";
    Outcome<int> outcome;
    awaitInto(std::move(task), outcome);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(outcome.done);
    EXPECT_EQ(outcome.value, 7);
}

// Counts the live copies of itself, to show what a frame holds and releases.
struct Counted {
    explicit Counted(int &live) : live_(&live) { ++*live_; }
    // Declaring the copy constructor suppresses the implicit move constructor, so moving a Counted
    // into a frame also makes a counted copy.
    Counted(const Counted &other) : live_(other.live_) { ++*live_; }
    Counted &operator=(const Counted &) = delete;
    ~Counted() { --*live_; }
    int *live_;
};

Task<int> holdCounted(FramePool &, Counted counted, bool &ran) {
    ran = true;
    co_return *counted.live_;
}

// At the first check the two live copies are the local variable and the one in the frame; the
// parameter of the call itself is already gone. The inner scope ends both before the last checks.
TEST(Task, NeverAwaitedIsDestroyedWithoutRunning) {
    FramePool pool;
    int live = 0;
    bool ran = false;
    {
        Counted counted(live);
        Task<int> task = holdCounted(pool, counted, ran);
        EXPECT_EQ(live, 2) << "the frame holds a copy of the parameter";
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(live, 0) << "destroying the task destroys its frame with everything in it";
    EXPECT_EQ(pool.keptFrames(), 1u) << "and gives the frame back to its pool";
}

TEST(Task, MovingPassesTheFrameOn) {
    FramePool pool;
    int live = 0;
    bool ran = false;
    Task<int> first = holdCounted(pool, Counted(live), ran);
    Task<int> second = std::move(first);
    EXPECT_EQ(live, 1);
    Task<int> third = holdCounted(pool, Counted(live), ran);
    EXPECT_EQ(live, 2);
    // Two unstarted frames exist here, each with one Counted. The assignment must destroy the
    // target's old frame, or live would stay at 2, and must not touch the frame it takes over.
    third = std::move(second); // the frame third held goes, the one second held stays
    EXPECT_EQ(live, 1);
    Outcome<int> outcome;
    awaitInto(std::move(third), outcome);
    EXPECT_TRUE(ran);
    EXPECT_EQ(outcome.value, 1) << "the task ran with its own frame";
    EXPECT_EQ(live, 0);
}

// A unique_ptr cannot be copied, so this compiles only if the result is moved all the way to the
// awaiter.
Task<std::unique_ptr<std::string>> makeText(FramePool &, std::string text) {
    co_return std::make_unique<std::string>(std::move(text));
}
// The parts are taken by value because the body starts only when awaited: the frame then owns the
// strings, whatever became of the caller's.
Task<std::string> concatenate(FramePool &pool, std::vector<std::string> parts) {
    std::string whole;
    for (std::string &part : parts) {
        const std::unique_ptr<std::string> text = co_await makeText(pool, std::move(part));
        whole += *text;
    }
    co_return whole;
}
// An ordinary function, not a coroutine: the test of value runs at the call, before anything is
// awaited. For 5 it returns a finished task holding 10; for -1 it returns the unstarted task of
// setFlag, which yields 7 once awaited.
Task<int> readyOrNot(FramePool &pool, int value, bool &ran) {
    if (value >= 0)
        return ready(value * 2);
    return setFlag(pool, ran);
}
Task<int> sumOfSteps(FramePool &pool, bool &ran) {
    const int a = co_await readyOrNot(pool, 5, ran);
    const int b = co_await readyOrNot(pool, -1, ran);
    co_return a + b;
}
Task<void> appendTwice(FramePool &pool, std::string &out) {
    std::vector<std::string> first{"a", "b"};
    out += co_await concatenate(pool, std::move(first));
    std::vector<std::string> second{"c"};
    out += co_await concatenate(pool, std::move(second));
}

TEST(Task, HandsItsResultToItsAwaiter) {
    FramePool pool;
    Outcome<std::string> text;
    awaitInto(concatenate(pool, std::vector<std::string>{"move-only ", "results ", "pass through"}), text);
    EXPECT_TRUE(text.done);
    EXPECT_EQ(text.value, "move-only results pass through");

    bool ran = false;
    Outcome<int> sum;
    awaitInto(sumOfSteps(pool, ran), sum);
    EXPECT_EQ(sum.value, 10 + 7) << "a ready step's value, then a coroutine's";
    EXPECT_TRUE(ran);

    std::string out;
    bool done = false;
    awaitVoid(appendTwice(pool, out), done);
    EXPECT_TRUE(done);
    EXPECT_EQ(out, "abc");

    done = false;
    awaitVoid(ready(), done);
    EXPECT_TRUE(done) << "a ready Task<void> resumes its awaiter at once";
}

// Something to wait for: the waiting coroutine is resumed by release(), with a value.
struct Gate {
    // Room for one waiter only: a second wait before the release would overwrite the first handle.
    std::coroutine_handle<> waiter;
    int value = 0;
    struct Awaiter {
        Gate &gate;
        // Each wait suspends, even if a value was released earlier.
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) noexcept { gate.waiter = h; }
        int await_resume() const noexcept { return gate.value; }
    };
    Awaiter wait() { return {*this}; }
    // Needs a waiting coroutine, since resuming a null handle is undefined. The value is stored
    // first because the resumed coroutine reads it straight away.
    void release(int v) {
        value = v;
        // The handle is cleared before the resume, not after: the coroutine may wait at the gate
        // again before resume() returns, and clearing later would lose its new handle.
        std::exchange(waiter, nullptr).resume();
    }
};

Task<int> waitAtGate(FramePool &, Gate &gate, std::vector<std::string> &trace) {
    trace.push_back("inner waits");
    const int value = co_await gate.wait();
    trace.push_back("inner resumed");
    co_return value + 1;
}
Task<int> waitThroughMiddle(FramePool &pool, Gate &gate, std::vector<std::string> &trace) {
    trace.push_back("middle starts");
    const int value = co_await waitAtGate(pool, gate, trace);
    trace.push_back("middle resumed");
    co_return value * 10;
}

TEST(Task, ResumesItsAwaiterWhenItEndsAfterWaiting) {
    FramePool pool;
    Gate gate;
    std::vector<std::string> trace;
    Outcome<int> outcome;
    awaitInto(waitThroughMiddle(pool, gate, trace), outcome);
    EXPECT_FALSE(outcome.done) << "the chain waits at the gate";
    EXPECT_EQ(trace, (std::vector<std::string>{"middle starts", "inner waits"}));
    ASSERT_TRUE(gate.waiter);
    // All of the chain runs inside this call: the inner task returns 4 + 1, the middle one makes
    // it 5 * 10, and the detached coroutine stores 50.
    gate.release(4);
    EXPECT_TRUE(outcome.done);
    EXPECT_EQ(outcome.value, 50);
    EXPECT_EQ(trace, (std::vector<std::string>{"middle starts", "inner waits", "inner resumed", "middle resumed"}));
    EXPECT_EQ(pool.keptFrames(), 2u) << "both frames went back once the chain ended";
}

// The spread of stack addresses seen by probe() while a chain of tasks runs.
struct StackSpread {
    // The extremes start reversed so that the first probe sets both; bytes() means something only
    // after that.
    std::uintptr_t low = UINTPTR_MAX;
    std::uintptr_t high = 0;
    std::uintptr_t bytes() const { return high - low; }
};
// Kept out of line so that it has a stack frame of its own, whose address shows how deep the
// caller is running.
[[gnu::noinline]] void probe(StackSpread &spread) {
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    spread.low = std::min(spread.low, here);
    spread.high = std::max(spread.high, here);
}

Task<int> leaf(FramePool &, StackSpread &spread, int value) {
    probe(spread);
    co_return value;
}
Task<long> sumOfLeaves(FramePool &pool, StackSpread &spread, int count) {
    long sum = 0;
    for (int i = 0; i < count; ++i) {
        const int value = co_await leaf(pool, spread, i);
        sum += value;
    }
    co_return sum;
}
Task<int> nested(FramePool &pool, StackSpread &spread, int depth) {
    probe(spread);
    if (depth == 0)
        co_return 0;
    const int below = co_await nested(pool, spread, depth - 1);
    // Probes again on the way back up, since stack could also pile up as each finished task
    // resumes its awaiter.
    probe(spread);
    co_return below + 1;
}

TEST(Task, ChainsThatNeverWaitRunInConstantStack) {
#if defined(__GNUC__) && !defined(__clang__) &&                                                                        \
    (!defined(__OPTIMIZE__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
    GTEST_SKIP() << "GCC makes the symmetric transfer a jump only when optimising without a sanitizer";
#endif
    // Spread over 20,000 awaits this is less than one byte each, so any stack kept per await
    // breaks the limit.
    constexpr std::uintptr_t kFlat = 16 * 1024; // bytes; a call per transfer takes a megabyte or more
    FramePool pool;
    StackSpread loop;
    Outcome<long> sum;
    awaitInto(sumOfLeaves(pool, loop, 20'000), sum);
    EXPECT_EQ(sum.value, 199'990'000);
    EXPECT_LT(loop.bytes(), kFlat) << "20,000 awaits in a loop, each finished at once";

    StackSpread depth;
    Outcome<int> levels;
    awaitInto(nested(pool, depth, 20'000), levels);
    EXPECT_EQ(levels.value, 20'000);
    EXPECT_LT(depth.bytes(), kFlat) << "20,000 tasks each awaiting the next";
}

// Frames of three sizes: below one grain, a few grains, above the largest class. Parameters are
// copied into the frame.
using MediumPayload = std::array<char, 300>;
using LargePayload = std::array<char, 3 * FramePool::kGrain * FramePool::kClasses>;
Task<int> smallFrame(FramePool &, int value) {
    co_return value;
}
Task<int> mediumFrame(FramePool &, MediumPayload bytes) {
    co_return bytes.front();
}
Task<int> largeFrame(FramePool &, LargePayload bytes) {
    co_return bytes.front();
}

// Passes a task on unchanged, out of the compiler's sight: clang would otherwise place the frame
// of a task awaited where it is called inside the awaiter's own frame (no allocation at all).
template <typename T> [[gnu::noinline]] Task<T> opaque(Task<T> task) {
    return task;
}

struct Allocations {
    // The counts start at -1 so that a round that never ran cannot pass for one that allocated
    // nothing.
    long first = -1;  // heap allocations while the first round of tasks ran
    long second = -1; // and while the same tasks ran again
    long large = -1;  // while a task with a frame larger than any class ran
    int checksum = 0;
};
DetachedTask runRounds(FramePool &pool, Allocations &counts) {
    for (long *round : {&counts.first, &counts.second}) {
        // Read inside the body, so whatever this coroutine's own frame costs is not counted.
        const long before = allocationCount.load();
        counts.checksum += co_await opaque(smallFrame(pool, 1));
        counts.checksum += co_await opaque(mediumFrame(pool, MediumPayload{2}));
        // In the first round this reuses the small frame given back by the first await. It stays
        // alive while the next small task runs, which therefore needs another: two small frames
        // and a medium one make three allocations.
        Task<int> outer = opaque(smallFrame(pool, 3)); // two frames of the same class alive at once
        counts.checksum += co_await opaque(smallFrame(pool, 4));
        counts.checksum += co_await std::move(outer);
        *round = allocationCount.load() - before;
    }
    const long before = allocationCount.load();
    counts.checksum += co_await opaque(largeFrame(pool, LargePayload{5}));
    counts.large = allocationCount.load() - before;
}

TEST(Task, FramesComeFromThePoolAndGoBackToIt) {
    FramePool pool;
    Allocations counts;
    runRounds(pool, counts);
    EXPECT_EQ(counts.first, 3) << "an empty pool takes a frame from the heap for each frame alive at once";
    EXPECT_EQ(counts.second, 0) << "once warm, calling tasks allocates nothing";
    EXPECT_EQ(pool.keptFrames(), 3u) << "two small frames and a medium one";
    EXPECT_EQ(counts.large, 1) << "a frame above the largest class comes from the heap";
    EXPECT_EQ(pool.keptFrames(), 3u) << "and goes back to it";
    EXPECT_EQ(counts.checksum, 2 * (1 + 2 + 4 + 3) + 5);
}

// A step that finishes on its attempt number `finishAt`, waiting at the gate before each attempt
// after the first.
struct CountedStep {
    Gate &gate;
    int finishAt;
    // A reference, because the step is handed over as a temporary and the test still has to see
    // the count.
    int &attempts;
    // With finishAt 3 the first two calls return nothing and the third returns 30. The count must
    // start below finishAt, as only an exact match finishes the step.
    std::optional<int> attempt() {
        ++attempts;
        return attempts == finishAt ? std::optional<int>(10 * attempts) : std::nullopt;
    }
    Gate::Awaiter wait() { return gate.wait(); }
};

TEST(NowOrLater, MakesAFrameOnlyForAStepThatWaits) {
    FramePool pool;
    Gate gate;
    int attempts = 0;
    Task<int> atOnce = nowOrLater(pool, CountedStep{gate, 1, attempts});
    EXPECT_EQ(attempts, 1) << "the first attempt runs at the call";
    EXPECT_TRUE(atOnce.await_ready()) << "a step that finished at once has no frame to run";
    Outcome<int> first;
    awaitInto(std::move(atOnce), first);
    EXPECT_TRUE(first.done);
    EXPECT_EQ(first.value, 10);
    EXPECT_EQ(pool.keptFrames(), 0u) << "no frame was ever taken";

    // The second step counts from zero again; with the 1 left over it would finish on its second
    // attempt instead of its third.
    attempts = 0;
    Outcome<int> later;
    awaitInto(nowOrLater(pool, CountedStep{gate, 3, attempts}), later);
    EXPECT_EQ(attempts, 1);
    EXPECT_FALSE(later.done) << "the step waits at the gate after its first attempt";
    // The resumed step makes its second attempt, fails and is back at the gate before this
    // returns. The released value plays no part in the result, which comes from attempt().
    gate.release(0);
    EXPECT_EQ(attempts, 2) << "each wait is followed by one more attempt";
    EXPECT_FALSE(later.done);
    gate.release(0);
    EXPECT_TRUE(later.done);
    EXPECT_EQ(later.value, 30);
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(pool.keptFrames(), 1u) << "the one frame of the waiting step went back to the pool";
}

TEST(FramePool, KeepsFramesOfEachClassApartUpToItsLimit) {
    FramePool pool;
    void *small = pool.take(10);
    void *medium = pool.take(FramePool::kGrain + 1);
    // The size given back selects the class, so it must fall in the same class as the size taken,
    // though it need not be equal: further down the small frame is taken with kGrain and returned
    // with 1.
    pool.give(small, 10);
    pool.give(medium, FramePool::kGrain + 1);
    EXPECT_EQ(pool.take(FramePool::kGrain), small) << "a size of the same class gets the same frame";
    EXPECT_EQ(pool.take(2 * FramePool::kGrain), medium);
    pool.give(small, 1);
    pool.give(medium, 2 * FramePool::kGrain);

    // All frames are taken before any is returned, so more than the limit are out at once. On
    // their return the class keeps kMaxFreePerClass and frees the other ten; the medium frame in
    // its own class adds the one.
    std::vector<void *> frames;
    for (std::size_t i = 0; i < FramePool::kMaxFreePerClass + 10; ++i)
        frames.push_back(pool.take(FramePool::kGrain));
    for (void *frame : frames)
        pool.give(frame, FramePool::kGrain);
    EXPECT_EQ(pool.keptFrames(), FramePool::kMaxFreePerClass + 1) << "a full class frees what comes back";
}

} // namespace
} // namespace greeter::net
