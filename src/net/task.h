// DetachedTask: the coroutine type of a connection's serving.
//
// It starts running at once, on the thread that calls it, and destroys its own frame when it
// ends; nothing awaits it and nothing can cancel it. Its frame holds all of the connection's
// state, so the frame's destruction releases everything (the socket first among them).
#pragma once

#include <coroutine>
#include <exception>

namespace greeter::net {

struct DetachedTask {
    struct promise_type {
        DetachedTask get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

} // namespace greeter::net
