#include "net/owned_coroutine.h"
#include "net/stream.h"

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <deque>
#include <exception>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace greeter::net {
namespace {

using testing::Owned;

using Clock = std::chrono::steady_clock;

void unexpectedStart(Reactor &, SocketSlot &, void *) {
    ADD_FAILURE() << "a socket of the test reached the starter";
}

// Bytes whose values follow their positions with a period of 251: misplaced bytes show.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i % 251);
    return s;
}

// A reactor with its pools, and connected socket pairs on it; a watchdog stops the reactor if
// the test's coroutines do not within a few seconds.
class StreamTest : public ::testing::Test {
public:
    void SetUp() override { ASSERT_TRUE(context.reactor.open(unexpectedStart, nullptr, sockets)); }

    // A connected pair of non-blocking sockets; adopted ones are registered with the reactor.
    std::pair<Fd, Fd> socketPair(bool adopt = true) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        if (adopt) {
            EXPECT_TRUE(context.reactor.adopt(fds[0]));
            EXPECT_TRUE(context.reactor.adopt(fds[1]));
        }
        return {Fd(fds[0]), Fd(fds[1])};
    }
    // A slot for socket whose task runs (the test's coroutine): the reactor reports its events
    // there, as to a task it started itself.
    SocketSlot &slotOf(Fd socket, IoState ready = {}) {
        SocketSlot &slot = slots.emplace_back();
        sockets.set(socket.get(), &slot);
        slot.socket = std::move(socket);
        slot.io = ready;
        slot.running = true;
        return slot;
    }

    // Runs the reactor until a coroutine stops it, or the watchdog does after timeoutMs.
    void run(std::int64_t timeoutMs = 5000) {
        Owned watchdog = stopAfter(timeoutMs);
        context.reactor.run();
        EXPECT_FALSE(timedOut) << "the coroutines under test did not finish";
    }
    Owned stopAfter(std::int64_t ms) {
        co_await context.reactor.sleep(ms);
        timedOut = true;
        context.reactor.stop();
    }
    // Stops the reactor once count coroutines have called it.
    void finished(int count) {
        if (++finishedCount_ == count)
            context.reactor.stop();
    }

    SocketTable sockets;
    std::deque<SocketSlot> slots; // before the context: the reactor goes first
    IoContext context;
    bool timedOut = false;

private:
    int finishedCount_ = 0;
};

// Sends at once what the socket takes; the rest waits in the stream's output buffer, and bytes
// sent later queue behind it even when the socket has room again by then; flush() sends it all,
// in order, as the peer reads.
Owned sendAll(StreamTest *test, Stream &writer, const std::string &first, const std::string &second,
              std::vector<SendOutcome> &outcomes) {
    outcomes.push_back(writer.send(first));
    const bool pendingAfterFirst = (writer.pendingOutput() > 0);
    co_await test->context.reactor.sleep(50); // the peer reads meanwhile: the socket takes more again
    outcomes.push_back(writer.send(second));
    const SendOutcome flushed = co_await writer.flush();
    outcomes.push_back(flushed);
    EXPECT_TRUE(pendingAfterFirst);
    EXPECT_FALSE((writer.pendingOutput() > 0));
    test->finished(2);
}
Owned receiveAll(StreamTest *test, Stream &reader, std::size_t expected, std::string &received) {
    while (received.size() < expected) {
        const ReadOutcome read = co_await reader.receive();
        if (read != ReadOutcome::data)
            break;
        received += reader.input().view();
        reader.input().consume(reader.input().size());
    }
    test->finished(2);
}

TEST_F(StreamTest, WhatTheSocketDoesNotTakeIsSentInOrderOnceThePeerReads) {
    auto [a, b] = socketPair();
    const int smallBuffer = 4096;
    ASSERT_EQ(::setsockopt(a.get(), SOL_SOCKET, SO_SNDBUF, &smallBuffer, sizeof smallBuffer), 0);
    Stream writer(context, slotOf(std::move(a)));
    Stream reader(context, slotOf(std::move(b)));
    const std::string first = pattern(1 << 20);
    const std::string second = "and then the tail";
    std::vector<SendOutcome> outcomes;
    std::string received;
    Owned receiving = receiveAll(this, reader, first.size() + second.size(), received);
    Owned sending = sendAll(this, writer, first, second, outcomes);
    run();
    EXPECT_EQ(outcomes,
              (std::vector<SendOutcome>{SendOutcome::wouldBlock, SendOutcome::wouldBlock, SendOutcome::done}));
    EXPECT_TRUE(received == first + second) << received.size() << " bytes received";
    EXPECT_TRUE(sending.done() && receiving.done());
}

// Held output leaves before the stream waits for input, even when the socket has room for only a
// part of it at a time: the wait is for room until all of it is out, and then for input. Here the
// peer reads everything held, and only then sends the byte that the holder waits for. The held
// bytes stay in the holder's storage only until the stream waits: the peer overwrites that
// storage once the wait has begun, and what it reads is still what was held.
Owned holdThenReceive(StreamTest *test, Stream &holder, const std::string &held, std::vector<ReadOutcome> &outcomes) {
    holder.hold(held);
    const ReadOutcome read = co_await holder.receive();
    outcomes.push_back(read);
    outcomes.push_back(holder.pendingOutput() == 0 ? ReadOutcome::data : ReadOutcome::failed);
    test->finished(2);
}
Owned readThenAnswer(StreamTest *test, Stream &peer, std::size_t expected, std::string &received,
                     std::string &holderStorage) {
    while (received.size() < expected) {
        const ReadOutcome read = co_await peer.receive();
        if (read != ReadOutcome::data)
            break;
        received += peer.input().view();
        peer.input().consume(peer.input().size());
        std::fill(holderStorage.begin(), holderStorage.end(), '#');
    }
    (void)peer.send("x");
    test->finished(2);
}

TEST_F(StreamTest, HeldOutputLeavesBeforeTheWaitForInput) {
    auto [a, b] = socketPair();
    const int smallBuffer = 4096;
    ASSERT_EQ(::setsockopt(a.get(), SOL_SOCKET, SO_SNDBUF, &smallBuffer, sizeof smallBuffer), 0);
    Stream holder(context, slotOf(std::move(a)));
    Stream peer(context, slotOf(std::move(b)));
    const std::string expected = pattern(256 * 1024);
    std::string held = expected;
    std::vector<ReadOutcome> outcomes;
    std::string received;
    Owned answering = readThenAnswer(this, peer, held.size(), received, held);
    Owned holding = holdThenReceive(this, holder, held, outcomes);
    run();
    EXPECT_TRUE(received == expected) << received.size() << " bytes received";
    EXPECT_EQ(outcomes, (std::vector<ReadOutcome>{ReadOutcome::data, ReadOutcome::data}))
        << "the holder read the answer, with nothing left held";
}

// The end of the input is reported after the last bytes and from then on; the peer that shut
// down its sending side is resumed once its pause is over.
Owned readToTheEnd(StreamTest *test, Stream &reader, std::string &received, std::vector<ReadOutcome> &outcomes,
                   Clock::time_point &endSeen) {
    for (;;) {
        const ReadOutcome read = co_await reader.receive();
        outcomes.push_back(read);
        if (read != ReadOutcome::data)
            break;
        received += reader.input().view();
        reader.input().consume(reader.input().size());
    }
    endSeen = Clock::now();
    outcomes.push_back(reader.readNow());
    const ReadOutcome again = co_await reader.receive();
    outcomes.push_back(again);
    test->finished(2);
}
Owned sayAndLinger(StreamTest *test, Stream &writer, std::int64_t pauseMs, Clock::time_point &resumed) {
    const SendOutcome sent = writer.send("last words");
    EXPECT_EQ(sent, SendOutcome::done);
    co_await writer.shutdownAndLinger(pauseMs);
    resumed = Clock::now();
    test->finished(2);
}

TEST_F(StreamTest, TheEndOfInputComesAfterTheLastBytesAndStays) {
    auto [a, b] = socketPair();
    Stream writer(context, slotOf(std::move(a)));
    Stream reader(context, slotOf(std::move(b)));
    constexpr std::int64_t kPauseMs = 100;
    std::string received;
    std::vector<ReadOutcome> outcomes;
    Clock::time_point endSeen, resumed;
    const Clock::time_point start = Clock::now();
    Owned reading = readToTheEnd(this, reader, received, outcomes, endSeen);
    Owned writing = sayAndLinger(this, writer, kPauseMs, resumed);
    run();
    EXPECT_EQ(received, "last words");
    ASSERT_GE(outcomes.size(), 3u);
    EXPECT_EQ(outcomes.back(), ReadOutcome::ended);
    EXPECT_EQ(outcomes[outcomes.size() - 2], ReadOutcome::ended);
    EXPECT_EQ(outcomes[outcomes.size() - 3], ReadOutcome::ended);
    // The reactor's clock counts whole milliseconds, read once per turn.
    EXPECT_GE(resumed - start, std::chrono::milliseconds(kPauseMs - 2)) << "the lingering side waits its pause";
    EXPECT_LT(endSeen, resumed) << "the peer sees the end of the stream while the other side lingers";
}

// The reactor reports writability only to sockets that ask for it before they wait; a socket
// that cannot be watched (it was never added to the reactor) makes a wait for room fail at once
// instead of suspending for ever.
Owned flushOnce(Stream &stream, std::vector<std::string> &trace) {
    const SendOutcome sent = stream.send(pattern(1 << 20));
    trace.push_back(sent == SendOutcome::wouldBlock ? "rest kept" : "all sent");
    const SendOutcome flushed = co_await stream.flush();
    trace.push_back(flushed == SendOutcome::failed ? "flush failed" : "flush did not fail");
}

TEST_F(StreamTest, AWaitForRoomFailsAtOnceWhenTheSocketCannotBeWatched) {
    auto [a, b] = socketPair(false);
    Stream stream(context, slotOf(std::move(a)));
    std::vector<std::string> trace;
    Owned waiting = flushOnce(stream, trace);
    EXPECT_TRUE(waiting.done()) << "nothing suspended";
    EXPECT_EQ(trace, (std::vector<std::string>{"rest kept", "flush failed"}));
}

// After its fair share of work a stream gives way even though its input is due: its waits resume
// on a later turn of the reactor, after the events of that turn (another stream's input here).
Owned workHard(StreamTest *test, Stream &stream, std::vector<std::string> &trace) {
    trace.push_back(stream.idle() ? "idle" : "input due at once");
    const ReadOutcome read = stream.readNow();
    trace.push_back(read == ReadOutcome::data ? "read" : "no read");
    stream.countWork(Stream::kFairShare);
    co_await stream.yieldIfOwed(); // input is buffered, but the share is used up
    trace.push_back("went on after a turn");
    co_await stream.yieldIfOwed(); // the turn given away reset the share
    trace.push_back("no yield owed");
    stream.countWork(Stream::kFairShare);
    const ReadOutcome owed = stream.readNow();
    trace.push_back(owed == ReadOutcome::wouldBlock ? "no read while owing" : "read while owing");
    co_await stream.yieldIfOwed();
    trace.push_back("yielded a turn");
    test->finished(2);
}
Owned receiveOnce(StreamTest *test, Stream &stream, std::vector<std::string> &trace) {
    const ReadOutcome read = co_await stream.receive();
    trace.push_back(read == ReadOutcome::data ? "neighbour read" : "neighbour did not read");
    test->finished(2);
}

TEST_F(StreamTest, AfterItsFairShareAStreamLetsTheOthersGoFirst) {
    auto [a, aPeer] = socketPair();
    auto [b, bPeer] = socketPair();
    ASSERT_EQ(::send(aPeer.get(), "request bytes", 13, 0), 13);
    IoState readable;
    readable.readable = true; // as the socket's first event reports it
    Stream busy(context, slotOf(std::move(a), readable));
    Stream neighbour(context, slotOf(std::move(b)));
    std::vector<std::string> trace;
    Owned working = workHard(this, busy, trace);
    EXPECT_EQ(trace, (std::vector<std::string>{"input due at once", "read"})) << "waits for a turn";
    Owned receiving = receiveOnce(this, neighbour, trace);
    ASSERT_EQ(::send(bPeer.get(), "x", 1, 0), 1);
    ASSERT_EQ(::send(aPeer.get(), "more", 4, 0), 4); // the busy stream's input is due again
    run();
    EXPECT_EQ(trace, (std::vector<std::string>{"input due at once", "read", "neighbour read", "went on after a turn",
                                               "no yield owed", "no read while owing", "yielded a turn"}));
}

} // namespace
} // namespace greeter::net
