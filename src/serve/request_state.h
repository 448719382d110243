// RequestState: the per-request part of a connection's state, and the per-reactor pool that lends it.
//
// A connection holds a RequestState only while its task runs: from the first bytes of a request
// to the end of its reply, and on through the requests already behind it (a RequestLease); once
// it waits for its next request in its parked slot it holds none, so an idle connection stays
// small.
// Everything in it is reset by its owner at the start of each request (the parser state, the body
// reader, the response) or rebuilt by each parse and dispatch (the request, the redirect's parts);
// its storage keeps its capacity between lendings, so steady-state serving allocates nothing.
// The pool belongs to one reactor thread and is used by that thread only; states beyond a small
// reserve go back to the heap once the load has stopped using them (trim).
#pragma once

#include "http1/body_reader.h"
#include "http1/outgoing_reply.h"
#include "http1/request.h"
#include "http1/request_parser.h"
#include "net/memory_use.h"
#include "routing/dispatch.h"

#include <cstddef>
#include <string>
#include <utility>

namespace greeter::serve {

struct RequestState {
    http1::Request request;
    http1::ParserState parser;
    http1::BodyReader body;
    http1::OutgoingReply response;
    routing::RedirectScratch redirect; // dispatch builds a redirect's parts here
    RequestState *nextFree = nullptr;  // the pool's list of kept states
    bool trimmed = false;              // releaseLargeStorage() done since the state was lent
    std::int64_t counted = 0;          // bytes of an unusually large request in the reactor's memory

    // A new request begins in the state: its storage is trimmed again once its reply is written.
    void begin() { trimmed = false; }

    // Once the reply is written only the body reader and the reply's ending are still read: the
    // storage of an unusually large request or reply goes back, not held while it is sent.
    void releaseLargeStorage() {
        request.trimStorage();
        response.trimStorage();
        trimmed = true;
    }

    // An unusually large request (a long field list, a long decoded target) holds more than its
    // state's usual storage: counted in the reactor's memory while it is served. Returns what it
    // counted.
    static constexpr std::size_t kCountedFrom = 64 * 1024; // bytes of a request's heap storage
    bool holdsLargeRequest() const { return request.heapBytes() >= kCountedFrom; }
    std::int64_t countLargeRequest(net::MemoryUse &use) {
        counted = static_cast<std::int64_t>(request.heapBytes());
        use.grow(counted);
        return counted;
    }
    void uncountLargeRequest(net::MemoryUse &use) { use.shrink(std::exchange(counted, 0)); }
};

class RequestStatePool {
public:
    static constexpr std::size_t kMaxFree = 1024;    // states kept for reuse
    static constexpr std::size_t kReservedFree = 16; // free states kept through a quiet spell

    // use: counts the states the pool has, lent or kept, and is told when the pool keeps a
    // surplus worth a trim.
    explicit RequestStatePool(net::MemoryUse *use = nullptr) : use_(use) {}
    RequestStatePool(const RequestStatePool &) = delete;
    RequestStatePool &operator=(const RequestStatePool &) = delete;
    ~RequestStatePool() {
        while (free_ != nullptr)
            deleteState(std::exchange(free_, free_->nextFree));
    }

    // A state to lend; it comes back through give() (a RequestLease does both).
    RequestState *take() {
        if (free_ == nullptr) {
            if (use_ != nullptr)
                use_->grow(sizeof(RequestState));
            return new RequestState();
        }
        freeCount_.taken();
        return std::exchange(free_, free_->nextFree);
    }
    // Takes a large request's count back, then trims an unusually large request's or reply's
    // storage before keeping the state, unless that was done already.
    void give(RequestState *state) noexcept {
        if (state->counted != 0 && use_ != nullptr)
            state->uncountLargeRequest(*use_);
        if (freeCount_.count() == kMaxFree) {
            deleteState(state);
            return;
        }
        if (!state->trimmed)
            state->releaseLargeStorage();
        state->trimmed = false;
        state->nextFree = free_;
        free_ = state;
        freeCount_.given();
        if (freeCount_.count() > kReservedFree && use_ != nullptr)
            use_->surplusAppeared();
    }

    // Frees the free states the load has not used since the last trim, but the reserve; returns
    // the bytes freed. For net::Reactor::addTrimmer.
    static std::size_t trim(void *poolPointer) {
        auto &pool = *static_cast<RequestStatePool *>(poolPointer);
        const std::size_t surplus = pool.freeCount_.surplus(kReservedFree);
        for (std::size_t i = 0; i < surplus; ++i)
            pool.deleteState(std::exchange(pool.free_, pool.free_->nextFree));
        pool.freeCount_.trimmed(surplus);
        if (pool.freeCount_.count() > kReservedFree && pool.use_ != nullptr)
            pool.use_->surplusAppeared(); // still more than the reserve: look again at the next trim
        return surplus * sizeof(RequestState);
    }

private:
    void deleteState(RequestState *state) noexcept {
        if (use_ != nullptr)
            use_->shrink(sizeof(RequestState));
        delete state;
    }

    RequestState *free_ = nullptr;
    net::FreeCount freeCount_;
    net::MemoryUse *use_;
};

// One RequestState lent for the span of a connection's task (its requests one after another):
// taken from the pool when the lease begins, given back when it ends.
class RequestLease {
public:
    explicit RequestLease(RequestStatePool &pool) : pool_(pool), state_(pool.take()) {}
    RequestLease(const RequestLease &) = delete;
    RequestLease &operator=(const RequestLease &) = delete;
    ~RequestLease() { pool_.give(state_); }

    RequestState &state() { return *state_; }

private:
    RequestStatePool &pool_;
    RequestState *state_;
};

} // namespace greeter::serve
