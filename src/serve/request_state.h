// RequestState: the per-request part of a connection's state, and the per-reactor pool that lends it.
//
// A connection holds a RequestState only from the first bytes of a request to the end of its
// reply; while it waits for the next request it holds none, so an idle connection stays small.
// Everything in it is reset by its owner at the start of each request (the parser state, the body
// reader, the response) or rebuilt by each parse and dispatch (the request, the built-in reply);
// its storage keeps its capacity between lendings, so steady-state serving allocates nothing.
// The pool belongs to one reactor thread and is used by that thread only.
#pragma once

#include "http1/body_reader.h"
#include "http1/request.h"
#include "http1/request_parser.h"
#include "http1/response.h"
#include "routing/dispatch.h"

#include <memory>
#include <utility>

namespace greeter::serve {

struct RequestState {
    http1::Request request;
    http1::ParserState parser;
    http1::BodyReader body;
    http1::Response response;
    routing::BuiltinReply builtin;
    RequestState *nextFree = nullptr; // the pool's list of kept states

    // Once the reply is framed only the body reader and the reply's marks are still read: the
    // storage of an unusually large request or reply goes back, not held while it is sent.
    void releaseLargeStorage() {
        request.trimStorage();
        response.trimStorage();
    }
};

class RequestStatePool {
public:
    static constexpr std::size_t kMaxFree = 1024; // states kept for reuse

    RequestStatePool() = default;
    RequestStatePool(const RequestStatePool &) = delete;
    RequestStatePool &operator=(const RequestStatePool &) = delete;
    ~RequestStatePool() {
        while (free_ != nullptr)
            (void)take();
    }

    std::unique_ptr<RequestState> take() {
        if (free_ == nullptr)
            return std::make_unique<RequestState>();
        std::unique_ptr<RequestState> state(std::exchange(free_, free_->nextFree));
        --freeCount_;
        return state;
    }
    // Trims an unusually large reply's storage before keeping the state.
    void give(std::unique_ptr<RequestState> state) {
        if (freeCount_ == kMaxFree)
            return;
        state->releaseLargeStorage();
        state->nextFree = free_;
        free_ = state.release();
        ++freeCount_;
    }

private:
    RequestState *free_ = nullptr;
    std::size_t freeCount_ = 0;
};

} // namespace greeter::serve
