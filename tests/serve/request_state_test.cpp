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

} // namespace
} // namespace greeter::serve
