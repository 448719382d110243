// A coroutine that a test owns, for the tests of the reactor and the streams.
#pragma once

#include <coroutine>
#include <exception>
#include <utility>

namespace greeter::net::testing {

// A coroutine the test owns: it starts at once, and its frame lives until the owner goes, so that
// one still waiting when the reactor stops is released too.
class Owned {
public:
    struct promise_type {
        Owned get_return_object() { return Owned(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    Owned(Owned &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Owned &operator=(Owned &&) = delete;
    ~Owned() {
        if (handle_)
            handle_.destroy();
    }
    bool done() const { return handle_.done(); }

private:
    explicit Owned(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    std::coroutine_handle<promise_type> handle_;
};

} // namespace greeter::net::testing
