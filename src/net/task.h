// The two coroutine types of the reactor threads, and nowOrLater, which runs a step that can often
// finish at once as one of them only when it has to wait.
//
// DetachedTask: a connection's (or the accept loop's) own coroutine. It starts running at once,
// on the thread that calls it, and destroys its own frame when it ends; nothing awaits it and
// nothing can cancel it. A connection's task serves it while it has work (the socket itself is
// the reactor's, see net/reactor.h), so the frame's destruction releases all that a request used.
//
// Task<T>: one step of such a coroutine that may have to wait. It is lazy: calling it only makes
// its frame, and it runs when it is awaited (co_await f(...), or co_await std::move(task)). When it
// ends it resumes its awaiter by symmetric transfer, so that a chain of tasks that finish without
// waiting runs in constant stack, where the compiler makes that transfer a jump (clang; GCC when
// optimising without a sanitizer; elsewhere each transfer is a call that returns at the next wait).
// Its frame comes from the FramePool that its first parameter names (a FramePool&, or an object
// with a framePool() member; for a member function, the object itself) and goes back there when
// the Task is destroyed, so calling a task allocates nothing once the pool holds a frame of its
// size. A Task is move-only and is awaited at most once; one never awaited is destroyed without
// having run. Nothing is thrown out of a task.
//
// A step that can often finish at once is written once, as a Step (see nowOrLater below): an
// attempt that does what it can without waiting, and the wait it needs before it attempts again.
// nowOrLater runs the first attempt at once and returns net::ready(result) (a Task without a
// frame, whose await resumes at once) when it finished, or else the task of a coroutine that
// begins with the wait. So the usual case costs no frame, and a coroutine task seldom ends without
// having waited, which keeps the stack flat in builds whose transfers are calls.
//
// In a coroutine, a co_await is never written in the condition of an if, while or switch: its
// result goes into a local variable first. GCC 12.2 lays out the frame of a coroutine that
// declares no variable at all and awaits in such a condition against the ABI, so that its handle
// resumes nothing (the program crashes or the task never runs).
#pragma once

#include "net/frame_pool.h"

#include <concepts>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

// GCC 12 reports every coroutine returning a Task as pairing the frame's operator new (which
// takes the coroutine's parameters, so it is a template) with a mismatched operator delete
// (-Wmismatched-new-delete, without optimisation). The pair is the one the language requires: a
// frame's deallocation function takes only the frame and its size.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace greeter::net {

// The frame pool a task's first parameter names.
inline FramePool &framePoolOf(FramePool &pool) {
    return pool;
}
template <typename Owner>
requires requires(Owner &owner) {
    { owner.framePool() } -> std::same_as<FramePool &>;
}
FramePool &framePoolOf(Owner &owner) {
    return owner.framePool();
}

template <typename T = void> class Task;

// A result known already, which converts to a Task<T> without a frame.
template <typename T> struct Ready { T value; };
template <> struct Ready<void> {};
template <typename T> Ready<std::decay_t<T>> ready(T &&value) {
    return {std::forward<T>(value)};
}
inline Ready<void> ready() {
    return {};
}

namespace detail {

// Coroutine frames from the FramePool that the coroutine's first parameter names, with the
// pool's address after the frame (where the size says, on release); a frame without a pool (its
// address null there) comes from the heap.
class PooledFrame {
public:
    template <typename Owner, typename... Rest>
    requires requires(Owner &owner) { framePoolOf(owner); }
    static void *operator new(std::size_t size, Owner &owner, Rest &&...) {
        FramePool &pool = framePoolOf(owner);
        void *frame = pool.take(poolOffset(size) + sizeof(FramePool *));
        *poolOf(frame, size) = &pool;
        return frame;
    }
    static void operator delete(void *frame, std::size_t size) noexcept {
        if (FramePool *pool = *poolOf(frame, size))
            pool->give(frame, poolOffset(size) + sizeof(FramePool *));
        else
            ::operator delete(frame);
    }

protected:
    static void *heapFrame(std::size_t size) {
        void *frame = ::operator new(poolOffset(size) + sizeof(FramePool *));
        *poolOf(frame, size) = nullptr;
        return frame;
    }

private:
    static constexpr std::size_t poolOffset(std::size_t size) {
        return (size + alignof(FramePool *) - 1) & ~(alignof(FramePool *) - 1);
    }
    static FramePool **poolOf(void *frame, std::size_t size) {
        return reinterpret_cast<FramePool **>(static_cast<char *>(frame) + poolOffset(size));
    }
};

class TaskPromiseBase : public PooledFrame {
public:
    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <typename Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) const noexcept {
            return self.promise().continuation_;
        }
        void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { std::terminate(); }

    void setContinuation(std::coroutine_handle<> awaiter) noexcept { continuation_ = awaiter; }

private:
    std::coroutine_handle<> continuation_; // resumed when the task ends
};

template <typename T> class TaskPromise : public TaskPromiseBase {
public:
    Task<T> get_return_object() noexcept;
    template <typename U>
    requires std::convertible_to<U &&, T>
    void return_value(U &&value) { value_.emplace(std::forward<U>(value)); }
    T result() { return std::move(*value_); }

private:
    std::optional<T> value_;
};

template <> class TaskPromise<void> : public TaskPromiseBase {
public:
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void result() noexcept {}
};

// The result of a Task made from a Ready value.
template <typename T> struct ReadyResult {
    std::optional<T> value;
    void set(Ready<T> &&ready) { value.emplace(std::move(ready.value)); }
    T take() { return std::move(*value); }
};
template <> struct ReadyResult<void> {
    void set(Ready<void> &&) noexcept {}
    void take() noexcept {}
};

} // namespace detail

// A connection's frame comes from its worker's pool when the coroutine's first parameter names
// one (so that serving a request on a connection without a frame allocates nothing); the accept
// loop's from the heap.
struct DetachedTask {
    struct promise_type : detail::PooledFrame {
        using PooledFrame::operator new;
        static void *operator new(std::size_t size) { return heapFrame(size); }

        DetachedTask get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

template <typename T> class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;

    Task(Ready<T> &&result) noexcept { ready_.set(std::move(result)); }
    Task(Task &&other) noexcept : frame_(std::exchange(other.frame_, nullptr)), ready_(std::move(other.ready_)) {}
    Task &operator=(Task &&other) noexcept {
        if (this != &other) {
            if (frame_)
                frame_.destroy();
            frame_ = std::exchange(other.frame_, nullptr);
            ready_ = std::move(other.ready_);
        }
        return *this;
    }
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;
    ~Task() {
        if (frame_)
            frame_.destroy();
    }

    // co_await: runs the task; the awaiter resumes with its result when it ends (at once when it
    // was made ready). The Task is its own awaiter, which keeps a coroutine frame that awaits it small.
    bool await_ready() const noexcept { return !frame_; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) const noexcept {
        frame_.promise().setContinuation(awaiter);
        return frame_;
    }
    T await_resume() { return frame_ ? frame_.promise().result() : ready_.take(); }

private:
    friend promise_type;
    explicit Task(std::coroutine_handle<promise_type> frame) noexcept : frame_(frame) {}

    std::coroutine_handle<promise_type> frame_; // null when made ready
    [[no_unique_address]] detail::ReadyResult<T> ready_;
};

// A step that can often finish at once: attempt() goes as far as it can without waiting and
// gives the step's result, or nothing when it has to wait; wait() gives what to co_await before
// the next attempt. A step is moved into the coroutine frame when it has to wait, so it holds
// what it needs by value or by reference to what outlives the wait.
template <typename Step>
concept WaitingStep = requires(Step &step) {
    { step.attempt().has_value() } -> std::convertible_to<bool>;
    step.wait();
};

template <WaitingStep Step> using StepResult = typename decltype(std::declval<Step &>().attempt())::value_type;

namespace detail {

// The attempts after the first, each after a wait, in a frame from pool.
template <WaitingStep Step> Task<StepResult<Step>> attemptAfterWaits(FramePool &pool, Step step) {
    (void)pool;
    for (;;) {
        co_await step.wait();
        std::optional<StepResult<Step>> result = step.attempt();
        if (result)
            co_return std::move(*result);
    }
}

} // namespace detail

// Runs step: its result at once, without a frame, when the first attempt finishes; else a task
// whose frame (from pool) waits and attempts again until an attempt finishes.
template <WaitingStep Step> Task<StepResult<Step>> nowOrLater(FramePool &pool, Step step) {
    std::optional<StepResult<Step>> result = step.attempt();
    if (result)
        return ready(std::move(*result));
    return detail::attemptAfterWaits(pool, std::move(step));
}

namespace detail {

template <typename T> Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise>::from_promise(*this));
}

} // namespace detail

} // namespace greeter::net
