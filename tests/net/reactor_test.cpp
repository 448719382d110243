#include "net/owned_coroutine.h"
#include "net/reactor.h"

#include <gtest/gtest.h>
#include <string>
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

} // namespace
} // namespace greeter::net
