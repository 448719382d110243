#include "net/memory_use.h"
#include "serve/request_state.h"

#include <gtest/gtest.h>
#include <vector>

namespace greeter::serve {
namespace {

// A large request is counted while it is served; its state going back takes the count back,
// whether the pool keeps the state or, full, frees it.
TEST(RequestStatePool, TakesBackTheCountOfALargeRequestWhenTheStateReturns) {
    net::MemoryUse use;
    std::vector<RequestState *> lent;
    {
        RequestStatePool pool(&use);
        for (std::size_t i = 0; i <= RequestStatePool::kMaxFree; ++i)
            lent.push_back(pool.take());
        const std::int64_t states = use.held();
        EXPECT_EQ(states, static_cast<std::int64_t>(lent.size() * sizeof(RequestState)));

        const auto countLarge = [&use](RequestState *state) {
            state->counted = 100000;
            use.grow(state->counted);
        };
        countLarge(lent.front());
        pool.give(lent.front()); // kept
        EXPECT_EQ(use.held(), states);
        for (std::size_t i = 1; i + 1 < lent.size(); ++i)
            pool.give(lent[i]);
        countLarge(lent.back());
        pool.give(lent.back()); // the pool holds kMaxFree already: this state is freed
        EXPECT_EQ(use.held(), states - static_cast<std::int64_t>(sizeof(RequestState)));
    }
    EXPECT_EQ(use.held(), 0);
}

// One state serves the requests of a task one after another. A request whose reply was written
// had its storage trimmed then; a later request that ends without a reply (its peer went away in
// the middle of a long header block) still has its storage trimmed when the state goes back.
TEST(RequestStatePool, TrimsWhatTheLastRequestOfALeaseLeftThoughAnEarlierOneWasTrimmed) {
    RequestStatePool pool;
    RequestState *state = nullptr;
    {
        RequestLease lease(pool);
        state = &lease.state();
        state->begin();
        state->releaseLargeStorage(); // the first request's reply is written
        state->begin();
        state->request.fields.resize(100000); // the second one's long field list, then no reply
    }
    EXPECT_LT(state->request.heapBytes(), RequestState::kCountedFrom) << "the kept state holds the field list";
}

} // namespace
} // namespace greeter::serve
