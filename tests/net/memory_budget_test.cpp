#include "net/memory_budget.h"
#include "net/owned_coroutine.h"
#include "net/stream.h"
#include "net/task.h"

#include <atomic>
#include <deque>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <vector>

namespace greeter::net {
namespace {

using testing::Owned;

constexpr std::int64_t kKiB = 1024;

void unexpectedStart(Reactor &, SocketSlot &, void *) {
    ADD_FAILURE() << "a socket of the test reached the starter";
}

// A connection whose stream reads what its peer sends and keeps it, then waits for more: a
// header block that has not ended. Its task ends when its input does (as a shed one's does).
struct Holder {
    Fd peer;
    SocketSlot slot;
    std::size_t bytes = 0;
    std::atomic<bool> holding{false}; // it has all its bytes and waits for more
    std::atomic<bool> ended{false};
    std::optional<Owned> task;
    std::jthread sender;
};

Owned holdInput(IoContext &context, Holder &holder) {
    Stream stream(context, holder.slot);
    for (;;) {
        if (stream.input().size() >= holder.bytes)
            holder.holding = true;
        const ReadOutcome read = co_await stream.receive();
        if (read != ReadOutcome::data)
            break;
    }
    holder.ended = true;
}

// Starts a holder on context's reactor (before its thread runs it, or on that thread): its peer
// sends bytes from a thread of its own and then keeps the connection open.
Holder &hold(std::deque<Holder> &holders, IoContext &context, SocketTable &sockets, std::size_t bytes) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    Holder &holder = holders.emplace_back();
    holder.peer = Fd(fds[1]);
    holder.bytes = bytes;
    holder.slot.socket = Fd(fds[0]);
    holder.slot.running = true;
    sockets.set(fds[0], &holder.slot);
    EXPECT_TRUE(context.reactor.adopt(fds[0]));
    holder.task.emplace(holdInput(context, holder));
    holder.sender = std::jthread([&holder] {
        const std::string data(holder.bytes, 'h');
        for (std::size_t sent = 0; sent < data.size();) {
            const ssize_t n = ::send(holder.peer.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN)
                return;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    return holder;
}

bool allHolding(const std::deque<Holder> &holders) {
    for (const Holder &h : holders)
        if (!h.holding)
            return false;
    return true;
}

// Waits until every holder of all holds its bytes: false after 5 s.
Task<bool> awaitHolding(IoContext &context, std::vector<const std::deque<Holder> *> all) {
    for (int waited = 0; waited < 5000; ++waited) {
        bool holding = true;
        for (const std::deque<Holder> *holders : all)
            holding = holding && allHolding(*holders);
        if (holding)
            co_return true;
        co_await context.reactor.sleep(1);
    }
    co_return false;
}

// Waits until every holder holds its bytes, then grows what this reactor's connections hold by
// grow bytes of a buffer that waits on nobody (a reply being built); stops the reactor a moment
// after that, or after 5 s.
Owned growWhenHolding(IoContext &context, std::vector<const std::deque<Holder> *> all, std::size_t grow,
                      IoBuffer &moving, bool &timedOut) {
    const bool holding = co_await awaitHolding(context, std::move(all));
    if (!holding) {
        timedOut = true;
        context.reactor.stop();
        co_return;
    }
    moving.append(context.buffers, std::string(grow, 'm'));
    co_await context.reactor.sleep(100);
    context.reactor.stop();
}

std::vector<bool> endedOf(const std::deque<Holder> &holders) {
    std::vector<bool> ended;
    for (const Holder &h : holders)
        ended.push_back(h.ended);
    return ended;
}

// The budget of these tests: a high mark of 1,574 KiB and a low mark of 1,180.5 KiB.
constexpr std::int64_t kLimit = 3148 * kKiB;

// Input storage grows by doubling from a 16 KiB block (the old storage counts until the bytes have
// moved, and the block stays in the pool): 300,000 bytes take 512 KiB, 100,000 take 128 KiB,
// 40,000 take 64 KiB, 8,000 one block. With the three blocks kept, connections hold about 770 KiB,
// under the high mark; a reply of 1 MiB takes the count past it, to about 1,795 KiB, and a cycle
// sheds about 615 KiB to reach the low mark: the heaviest connection, then the next, not the two
// light ones, and never the reply that waits on nobody.
TEST(MemoryBudget, ShedsTheHeaviestStalledConnectionsUntilBelowTheLowMark) {
    SocketTable sockets;
    IoContext context;
    ASSERT_TRUE(context.reactor.open(unexpectedStart, nullptr, sockets));
    MemoryBudget budget(kLimit);
    ASSERT_EQ(budget.highMark(), 1574 * kKiB);
    budget.join(context.reactor);
    std::deque<Holder> holders;
    for (std::size_t bytes : {8000u, 300000u, 40000u, 100000u})
        hold(holders, context, sockets, bytes);
    IoBuffer moving;
    bool timedOut = false;
    Owned control = growWhenHolding(context, {&holders}, 600000, moving, timedOut);
    context.reactor.run();
    ASSERT_FALSE(timedOut) << "the connections did not take in their bytes";

    EXPECT_EQ(endedOf(holders), (std::vector<bool>{false, true, false, true}));
    EXPECT_LT(budget.held(), budget.lowMark());
    EXPECT_EQ(context.reactor.memory().held(), budget.held()) << "the shed connections gave back what they held";
    moving.release(context.buffers);
}

// Holds the reactor's thread while asked to (a reactor busy elsewhere); stops the reactor once done.
struct Pause {
    std::atomic<bool> asked{false};
    std::atomic<bool> holding{false};
    std::atomic<bool> done{false};
};

Owned pauseWhenAsked(Reactor &reactor, Pause &pause) {
    while (!pause.done) {
        if (pause.asked) {
            pause.holding = true;
            while (pause.asked)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pause.holding = false;
        }
        co_await reactor.sleep(1);
    }
    reactor.stop();
}

// Grows what home's connections hold once every holder holds its bytes, while the other reactor
// is held; lets the other go on only after home has had turns to do its part of the shedding.
Owned growWhileOtherPauses(IoContext &home, std::vector<const std::deque<Holder> *> all, IoBuffer &moving, Pause &pause,
                           bool &timedOut) {
    const bool holding = co_await awaitHolding(home, std::move(all));
    if (!holding) {
        timedOut = true;
        home.reactor.stop();
        co_return;
    }
    pause.asked = true;
    while (!pause.holding)
        co_await home.reactor.sleep(1);
    moving.append(home.buffers, std::string(600000, 'm'));
    co_await home.reactor.sleep(20);
    pause.asked = false;
    co_await home.reactor.sleep(100);
    home.reactor.stop();
}

// Rounds of falling weight, over every reactor: the heavy connections of another reactor go before
// a light one of the reactor whose growth began the cycle, even when that reactor looks first.
TEST(MemoryBudget, ShedsTheHeaviestOfAllReactorsFirst) {
    SocketTable sockets;
    IoContext home, other;
    ASSERT_TRUE(home.reactor.open(unexpectedStart, nullptr, sockets));
    ASSERT_TRUE(other.reactor.open(unexpectedStart, nullptr, sockets));
    MemoryBudget budget(kLimit);
    budget.join(home.reactor);
    budget.join(other.reactor);
    std::deque<Holder> light, heavy;
    hold(light, home, sockets, 40000);
    hold(heavy, other, sockets, 300000);
    hold(heavy, other, sockets, 100000);

    Pause pause;
    Owned pauser = pauseWhenAsked(other.reactor, pause);
    std::thread otherThread([&] { other.reactor.run(); });
    IoBuffer moving;
    bool timedOut = false;
    // About 750 KiB held; with 1 MiB more the cycle sheds about 600 KiB: 512 KiB and 128 KiB of the
    // other reactor's.
    Owned control = growWhileOtherPauses(home, {&light, &heavy}, moving, pause, timedOut);
    home.reactor.run();
    pause.asked = false;
    pause.done = true;
    otherThread.join();
    ASSERT_FALSE(timedOut) << "the connections did not take in their bytes";

    EXPECT_EQ(endedOf(heavy), (std::vector<bool>{true, true}));
    EXPECT_EQ(endedOf(light), (std::vector<bool>{false})) << "a light connection went before heavier ones";
    EXPECT_LT(budget.held(), budget.lowMark());
    EXPECT_EQ(budget.held(), home.reactor.memory().held() + other.reactor.memory().held());
    moving.release(home.buffers);
}

// Where the heaviest connections are moving (none waits on its peer), nothing is shed, and the
// cycle ends, so that a later growth can begin another.
TEST(MemoryBudget, ShedsNothingThatIsMovingAndEndsTheCycle) {
    SocketTable sockets;
    IoContext context;
    ASSERT_TRUE(context.reactor.open(unexpectedStart, nullptr, sockets));
    MemoryBudget budget(256 * kKiB);
    budget.join(context.reactor);
    std::deque<Holder> holders;
    bool timedOut = false;
    IoBuffer moving;
    Owned control = growWhenHolding(context, {&holders}, 300000, moving, timedOut);
    context.reactor.run();
    ASSERT_FALSE(timedOut);
    EXPECT_GT(budget.held(), budget.highMark()) << "nothing was shed";

    // A connection that stalls afterwards, growing past another check: a new cycle sheds it.
    hold(holders, context, sockets, 100000);
    const auto stopWhenEnded = [](Reactor &reactor, const Holder &holder, bool &late) -> Owned {
        for (int waited = 0; !holder.ended; ++waited) {
            if (waited == 5000) {
                late = true;
                break;
            }
            co_await reactor.sleep(1);
        }
        reactor.stop();
    };
    Owned again = stopWhenEnded(context.reactor, holders.front(), timedOut);
    context.reactor.run();
    EXPECT_FALSE(timedOut) << "the connection that stalled later was not shed";
    moving.release(context.buffers);
}

} // namespace
} // namespace greeter::net
