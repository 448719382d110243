#include "net/owned_coroutine.h"
#include "net/reactor.h"
#include "net/stream.h"

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <vector>

namespace greeter::net {
namespace {

using testing::Owned;

// What the starter saw of each task it started, and what the tasks did: each reads what has
// arrived, then parks the socket with a count of its tasks in the kept bits, or releases it
// once the peer has closed.
struct Starts {
    Reactor *reactor = nullptr;
    SocketTable *sockets = nullptr;
    struct Start {
        int fd;
        std::uint8_t kept;
        std::string read;
        bool peerClosed;
    };
    std::vector<Start> seen;
    int peer = -1; // what the peer does after each start: sends "second", then ends its side
};

// Stops the reactor if the test's sockets have not within a few seconds.
Owned stopAfter(Reactor &reactor, std::int64_t ms, bool &timedOut) {
    co_await reactor.sleep(ms);
    timedOut = true;
    reactor.stop();
}

void recordAndPark(Reactor &reactor, SocketSlot &slot, void *context) {
    auto &starts = *static_cast<Starts *>(context);
    EXPECT_TRUE(slot.running);
    EXPECT_EQ(starts.sockets->find(slot.socket.get()), &slot) << "the table leads to the slot";
    Starts::Start start{slot.socket.get(), slot.kept, {}, false};
    char buffer[256];
    ssize_t n;
    while ((n = ::recv(slot.socket.get(), buffer, sizeof buffer, 0)) > 0)
        start.read.append(buffer, static_cast<std::size_t>(n));
    slot.io.readable = false;
    start.peerClosed = n == 0;
    starts.seen.push_back(start);
    if (start.peerClosed) {
        const int fd = slot.socket.get();
        reactor.release(slot);
        EXPECT_EQ(starts.sockets->find(fd), nullptr) << "a released socket's number leads nowhere";
    } else {
        slot.kept = static_cast<std::uint8_t>(slot.kept + 1);
        reactor.park(slot);
    }
    switch (starts.seen.size()) {
    case 1:
        EXPECT_EQ(::send(starts.peer, "second", 6, 0), 6);
        break;
    case 2:
        EXPECT_EQ(::shutdown(starts.peer, SHUT_WR), 0);
        break;
    default:
        reactor.stop();
        break;
    }
}

// A task runs only while its socket has something for it: at the first event, and at each
// readable event after the task parked the socket, with the bits it kept. The peer's close starts
// one too, which sees the end of the stream.
TEST(Reactor, AParkedSocketStartsANewTaskAtItsNextReadableEvent) {
    SocketTable sockets;
    ASSERT_GT(sockets.capacity(), 0u);
    Reactor reactor;
    Starts starts{&reactor, &sockets};
    ASSERT_TRUE(reactor.open(recordAndPark, &starts, sockets));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_TRUE(reactor.adopt(fds[0]));
    starts.peer = fds[1];
    ASSERT_EQ(::send(starts.peer, "first", 5, 0), 5);
    bool timedOut = false;
    Owned watchdog = stopAfter(reactor, 5000, timedOut);
    reactor.run();
    EXPECT_FALSE(timedOut) << "the reactor started " << starts.seen.size() << " tasks of 3";
    ::close(starts.peer);

    ASSERT_EQ(starts.seen.size(), 3u);
    EXPECT_EQ(starts.seen[0].fd, fds[0]);
    EXPECT_EQ(starts.seen[0].kept, 0) << "a new socket's slot keeps nothing";
    EXPECT_EQ(starts.seen[0].read, "first");
    EXPECT_EQ(starts.seen[1].kept, 1) << "the bits the parked task kept";
    EXPECT_EQ(starts.seen[1].read, "second");
    EXPECT_FALSE(starts.seen[1].peerClosed);
    EXPECT_EQ(starts.seen[2].kept, 2);
    EXPECT_EQ(starts.seen[2].read, "");
    EXPECT_TRUE(starts.seen[2].peerClosed);
}

// A connected pair of non-blocking sockets: the first for the reactor, the second its peer's.
std::pair<int, int> socketPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    return {fds[0], fds[1]};
}

// Whether the peer sees the end of the stream now (the reactor closed the other end).
bool peerSeesEnd(int peer) {
    char byte;
    return ::recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
}

// Stops the reactor once done() holds, looking every millisecond, or after about limitMs.
Owned stopWhen(Reactor &reactor, std::function<bool()> done, std::int64_t limitMs, bool &timedOut) {
    for (std::int64_t waited = 0; !done(); ++waited) {
        if (waited == limitMs) {
            timedOut = true;
            break;
        }
        co_await reactor.sleep(1);
    }
    reactor.stop();
}

// Resumed once the slot's socket has room to send again.
Owned awaitRoom(Reactor &reactor, SocketSlot &slot, bool &resumed) {
    struct RoomAwaiter {
        IoState &io;
        bool await_ready() const noexcept { return io.writable; }
        void await_suspend(std::coroutine_handle<> h) noexcept { io.writer = h; }
        void await_resume() const noexcept {}
    };
    co_await RoomAwaiter{slot.io};
    resumed = true;
    reactor.stop();
}

// Reads everything the peer has been sent, a moment after the reactor's socket filled up.
Owned drainLater(Reactor &reactor, int peer) {
    co_await reactor.sleep(20);
    char buffer[65536];
    while (::recv(peer, buffer, sizeof buffer, 0) > 0) {
    }
}

// A slot freed by one socket and taken by the next: the second socket finds none of the first's
// state in it, neither the kept bits nor the mark that its writability is watched.
struct SlotReuse {
    Reactor *reactor = nullptr;
    int first = -1, firstPeer = -1, second = -1, secondPeer = -1;
    SocketSlot *firstSlot = nullptr;
    std::uint8_t keptAtSecondStart = 0xff;
    bool sameSlot = false;
    bool roomReported = false;
    std::optional<Owned> waiting, draining;
};

void releaseThenServeTheNext(Reactor &reactor, SocketSlot &slot, void *context) {
    auto &reuse = *static_cast<SlotReuse *>(context);
    if (reuse.firstSlot == nullptr) {
        // The first socket: bits kept and its writability watched, as a task may leave them.
        reuse.firstSlot = &slot;
        slot.kept = 0xff;
        EXPECT_TRUE(reactor.watchOutput(slot));
        reactor.release(slot);
        EXPECT_TRUE(reactor.adopt(reuse.second));
        EXPECT_EQ(::send(reuse.secondPeer, "b", 1, 0), 1);
        return;
    }
    reuse.sameSlot = &slot == reuse.firstSlot;
    reuse.keptAtSecondStart = slot.kept;
    // Fill the socket, then wait for room as a task does: its writability must be reported.
    const std::string block(65536, 'x');
    while (::send(slot.socket.get(), block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
    slot.io.writable = false;
    EXPECT_TRUE(reactor.watchOutput(slot));
    reuse.waiting.emplace(awaitRoom(reactor, slot, reuse.roomReported));
    reuse.draining.emplace(drainLater(reactor, reuse.secondPeer));
}

TEST(Reactor, ASlotTakenByANewSocketKeepsNothingOfTheLastOne) {
    SocketTable sockets;
    Reactor reactor;
    SlotReuse reuse{&reactor};
    ASSERT_TRUE(reactor.open(releaseThenServeTheNext, &reuse, sockets));
    std::tie(reuse.first, reuse.firstPeer) = socketPair();
    std::tie(reuse.second, reuse.secondPeer) = socketPair();
    ASSERT_TRUE(reactor.adopt(reuse.first));
    ASSERT_EQ(::send(reuse.firstPeer, "a", 1, 0), 1);
    bool timedOut = false;
    Owned watchdog = stopAfter(reactor, 5000, timedOut);
    reactor.run();
    EXPECT_FALSE(timedOut) << "the second socket was not told it has room to send";
    ::close(reuse.firstPeer);
    ::close(reuse.secondPeer);

    ASSERT_TRUE(reuse.sameSlot) << "the second socket took another slot: nothing was reused";
    EXPECT_EQ(reuse.keptAtSecondStart, 0) << "the kept bits of the socket before";
    EXPECT_TRUE(reuse.roomReported);
}

// Raises the soft open-file limit to the hard one; why not, where that leaves fewer than needed.
std::string raiseDescriptorLimit(std::size_t needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return "cannot read the open-file limit";
    if (limit.rlim_max < needed)
        return "needs " + std::to_string(needed) + " descriptors, the hard limit is " + std::to_string(limit.rlim_max);
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? "" : "cannot raise the open-file limit";
}

// Records each socket it starts and releases it; stops the reactor once it has seen `expected`.
struct Served {
    Reactor *reactor = nullptr;
    std::size_t expected = 0;
    std::vector<int> fds;
};

void recordAndRelease(Reactor &reactor, SocketSlot &slot, void *context) {
    auto &served = *static_cast<Served *>(context);
    served.fds.push_back(slot.socket.get());
    reactor.release(slot);
    if (served.fds.size() == served.expected)
        reactor.stop();
}

// The hand-off ring holds kHandOverRoom sockets not yet taken on, and not one more: the socket
// beyond is refused (its caller adopts it) rather than written over one still waiting.
TEST(Reactor, HandOverTakesAsManySocketsAsTheRingHoldsAndRefusesTheNext) {
    constexpr std::size_t kRoom = Reactor::kHandOverRoom;
    if (const std::string lacking = raiseDescriptorLimit(2 * kRoom + 64); !lacking.empty())
        GTEST_SKIP() << lacking;

    SocketTable sockets;
    Reactor reactor;
    Served served{&reactor, kRoom};
    ASSERT_TRUE(reactor.open(recordAndRelease, &served, sockets));
    std::vector<int> handed, peers;
    for (std::size_t i = 0; i <= kRoom; ++i) {
        auto [fd, peer] = socketPair();
        ASSERT_GE(peer, 0);
        ASSERT_EQ(::send(peer, "x", 1, 0), 1);
        peers.push_back(peer);
        if (reactor.handOver(fd)) {
            handed.push_back(fd);
        } else {
            EXPECT_EQ(i, kRoom) << "refused with room left";
            ::close(fd);
        }
    }
    EXPECT_EQ(handed.size(), kRoom) << "the socket beyond the ring's room was taken";
    EXPECT_EQ(reactor.liveSockets(), static_cast<int>(handed.size()));

    bool timedOut = false;
    Owned watchdog = stopAfter(reactor, 5000, timedOut);
    reactor.run();
    EXPECT_FALSE(timedOut) << served.fds.size() << " of " << kRoom << " sockets served";
    std::sort(handed.begin(), handed.end());
    std::sort(served.fds.begin(), served.fds.end());
    EXPECT_EQ(served.fds, handed) << "every socket handed over is served, once";
    EXPECT_EQ(reactor.liveSockets(), 0);
    for (int peer : peers)
        ::close(peer);
}

// The handing thread hands a socket over in the moment between the reactor's last look at the
// ring and its sleep: the reactor must not sleep through it (here until the watchdog).
struct LateHandOver {
    Reactor *reactor = nullptr;
    int fd = -1;
    bool armed = false; // once the reactor has nothing left to do but sleep
    bool handed = false;
};

void handOverOnce(void *context) {
    auto &late = *static_cast<LateHandOver *>(context);
    if (late.armed && !late.handed)
        late.handed = late.reactor->handOver(late.fd);
}

Owned armAfterAWhile(Reactor &reactor, LateHandOver &late) {
    co_await reactor.sleep(20);
    late.armed = true;
}

TEST(Reactor, ASocketHandedOverAsTheReactorFallsAsleepIsTakenOnAtOnce) {
    SocketTable sockets;
    Reactor reactor;
    Served served{&reactor, 1};
    ASSERT_TRUE(reactor.open(recordAndRelease, &served, sockets));
    auto [fd, peer] = socketPair();
    ASSERT_EQ(::send(peer, "x", 1, 0), 1);
    LateHandOver late{&reactor, fd};
    reactor.setSleepHook(handOverOnce, &late);
    Owned arming = armAfterAWhile(reactor, late);
    bool timedOut = false;
    Owned watchdog = stopAfter(reactor, 2000, timedOut);
    reactor.run();
    EXPECT_TRUE(late.handed);
    EXPECT_FALSE(timedOut) << "the reactor slept with a socket in the ring";
    EXPECT_EQ(served.fds, std::vector<int>{fd});
    ::close(peer);
}

// The open-file limit may be raised while the process runs, so a descriptor can lie beyond the
// socket table: that socket is closed unserved, and the table is never read past its end.
TEST(Reactor, ASocketBeyondTheTableIsClosedUnserved) {
    constexpr std::size_t kEntries = 512; // one page of entries: the next one is past the end
    SocketTable sockets(kEntries);
    ASSERT_EQ(sockets.capacity(), kEntries);
    Reactor reactor;
    Served served{&reactor, 1};
    ASSERT_TRUE(reactor.open(recordAndRelease, &served, sockets));
    auto [low, peer] = socketPair();
    const int fd = ::fcntl(low, F_DUPFD_CLOEXEC, static_cast<int>(kEntries));
    ::close(low);
    ASSERT_GE(fd, static_cast<int>(kEntries));
    ASSERT_FALSE(sockets.covers(fd));
    ASSERT_EQ(::send(peer, "x", 1, 0), 1);
    ASSERT_TRUE(reactor.handOver(fd));

    bool timedOut = false;
    Owned closing = stopWhen(
        reactor, [fd = peer] { return peerSeesEnd(fd); }, 5000, timedOut);
    reactor.run();
    EXPECT_FALSE(timedOut) << "the socket beyond the table stayed open";
    EXPECT_TRUE(served.fds.empty()) << "a socket beyond the table was served";
    EXPECT_EQ(reactor.liveSockets(), 0);
    ::close(peer);
}

// After a peak, the reactor gives back what its pools and slots kept for it, but a small reserve,
// once the load has stopped using them: a trim a moment after a pool first holds a surplus, and
// another while one still does.
struct Peak {
    IoContext *context = nullptr;
    std::size_t sockets = 0;
    std::size_t started = 0;
    std::vector<char *> blocks;
    std::vector<SocketSlot *> slots;
};

// Each socket takes a block and stays in its slot until all have come; then all go.
void takeABlockAndStay(Reactor &reactor, SocketSlot &slot, void *context) {
    auto &peak = *static_cast<Peak *>(context);
    peak.blocks.push_back(peak.context->buffers.take());
    slot.io.readable = false;
    reactor.park(slot);
    peak.slots.push_back(&slot);
    if (++peak.started < peak.sockets)
        return;
    for (char *block : peak.blocks) // the peak is over
        peak.context->buffers.give(block);
    for (SocketSlot *s : peak.slots)
        reactor.release(*s);
    peak.blocks.clear();
    peak.slots.clear();
}

TEST(Reactor, GivesBackWhatAPeakLeftInItsPoolsAndSlots) {
    constexpr std::size_t kSockets = 1000; // four blocks of slots
    if (const std::string lacking = raiseDescriptorLimit(2 * kSockets + 64); !lacking.empty())
        GTEST_SKIP() << lacking;

    SocketTable sockets;
    IoContext context;
    Peak peak{&context, kSockets};
    ASSERT_TRUE(context.reactor.open(takeABlockAndStay, &peak, sockets));
    std::vector<int> peers;
    for (std::size_t i = 0; i < kSockets; ++i) {
        auto [fd, peer] = socketPair();
        ASSERT_GE(peer, 0);
        ASSERT_EQ(::send(peer, "x", 1, 0), 1);
        peers.push_back(peer);
        ASSERT_TRUE(context.reactor.adopt(fd));
    }
    bool timedOut = false;
    const auto trimmed = [&] {
        return peak.started == kSockets && context.buffers.keptBlocks() <= BufferPool::kReservedBlocks &&
               context.reactor.slotCount() <= 2 * 256;
    };
    Owned trimming = stopWhen(context.reactor, trimmed, 5000, timedOut);
    context.reactor.run();
    for (int peer : peers)
        ::close(peer);
    EXPECT_EQ(peak.started, kSockets);
    EXPECT_FALSE(timedOut) << context.buffers.keptBlocks() << " blocks and " << context.reactor.slotCount()
                           << " slots still kept";
    EXPECT_EQ(context.buffers.keptBlocks(), BufferPool::kReservedBlocks) << "the reserve stays";
    EXPECT_GT(context.reactor.slotCount(), 0u) << "a block of slots stays";
}

} // namespace
} // namespace greeter::net
