#include "http1/request.h"
#include "http1/response_writer.h"
#include "routing/route_table.h"
#include "serve/connection.h"
#include "support/allocation_counter.h"
#include "text/greeting.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace greeter::serve {
namespace {

using namespace std::chrono_literals;

void greet(http1::ResponseWriter &response, const http1::Request &request) {
    text::ByteBuffer &greeting = response.scratch();
    greeting.clear();
    text::appendGreeting(greeting, request.path);
    (void)response.write(greeting.view());
}

// What the client sends for one exchange: the bytes before and after a pause (the server waits
// in the middle of a request), and how many replies come back; with readLate, the client reads
// them only after a pause (the server waits for room in its socket).
struct Exchange {
    std::string head;
    std::string tail;
    int replies;
    bool readLate;
};

// Reads one reply with a Content-Length from fd into buffer; its status line, or "" on failure.
std::string_view readReply(int fd, std::vector<char> &buffer, std::size_t &held) {
    for (;;) {
        const std::string_view bytes(buffer.data(), held);
        const std::size_t headerEnd = bytes.find("\r\n\r\n");
        const std::size_t field = bytes.find("Content-Length: ");
        if (headerEnd != std::string_view::npos && field != std::string_view::npos && field < headerEnd) {
            std::size_t length = 0;
            const char *digits = bytes.data() + field + 16;
            std::from_chars(digits, bytes.data() + headerEnd, length);
            const std::size_t total = headerEnd + 4 + length;
            if (held >= total) {
                static thread_local char status[64];
                const std::size_t lineEnd = bytes.find("\r\n");
                const std::size_t n = std::min(lineEnd, sizeof status);
                std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), status);
                std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(total),
                          buffer.begin() + static_cast<std::ptrdiff_t>(held), buffer.begin());
                held -= total;
                return {status, n};
            }
        }
        if (held == buffer.size())
            return {};
        const ssize_t n = ::recv(fd, buffer.data() + held, buffer.size() - held, 0);
        if (n <= 0)
            return {};
        held += static_cast<std::size_t>(n);
    }
}

struct ClientRun {
    std::vector<long> allocationsPerRound;
    int repliesOk = 0;
    int repliesBad = 0;
};

// Runs the exchanges in rounds over one connection, counting the heap allocations of each round;
// then closes the connection.
void runClient(int fd, const std::vector<Exchange> &exchanges, int rounds, ClientRun &run) {
    std::vector<char> buffer(1 << 20);
    run.allocationsPerRound.reserve(static_cast<std::size_t>(rounds));
    std::size_t held = 0;
    for (int round = 0; round < rounds; ++round) {
        const long before = allocationCount.load();
        for (const Exchange &e : exchanges) {
            (void)::send(fd, e.head.data(), e.head.size(), MSG_NOSIGNAL);
            if (!e.tail.empty()) {
                std::this_thread::sleep_for(20ms);
                (void)::send(fd, e.tail.data(), e.tail.size(), MSG_NOSIGNAL);
            }
            if (e.readLate)
                std::this_thread::sleep_for(20ms);
            for (int i = 0; i < e.replies; ++i) {
                const std::string_view status = readReply(fd, buffer, held);
                if (status == "HTTP/1.1 200 OK")
                    ++run.repliesOk;
                else
                    ++run.repliesBad;
            }
        }
        run.allocationsPerRound.push_back(allocationCount.load() - before);
    }
    ::close(fd);
}

// A connection the worker serves, over a socket pair whose server end has a small send buffer;
// the client's end, or -1.
int adoptConnection(Worker &worker) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return -1;
    const int smallBuffer = 4096;
    if (::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0 ||
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &smallBuffer, sizeof smallBuffer) != 0 ||
        !worker.reactor.adopt(fds[0])) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    return fds[1];
}

// Stops the reactor once the worker holds no connection, or after the deadline.
net::DetachedTask stopWhenIdle(Worker &worker, std::int64_t deadlineMs, bool &timedOut) {
    for (std::int64_t waited = 0; worker.reactor.liveSockets() > 0; ++waited) {
        if (waited == deadlineMs) {
            timedOut = true;
            break;
        }
        co_await worker.reactor.sleep(1);
    }
    worker.reactor.stop();
}

std::string pipelined(int count) {
    std::string requests;
    for (int i = 0; i < count; ++i)
        requests += "GET /pipelined/" + std::string(1500, 'p') + " HTTP/1.1\r\nHost: h\r\n\r\n";
    return requests;
}

// Every kind of wait a request can make (for more of its header block, for its body before the
// reply, for room to send, for the body of an OPTIONS *) takes its frame from the worker's pool,
// and so does the connection's own task, started anew for each request after the connection was
// parked; the request state and the buffers come from pools too. Once a first round has warmed
// them, serving the same requests again allocates nothing at all.
TEST(ConnectionTask, ServingRequestsAllocatesNothingOnceThePoolsAreWarm) {
    routing::handle("/", greet);
    net::SocketTable sockets;
    Worker worker;
    ASSERT_TRUE(worker.reactor.open(startConnection, &worker, sockets));
    // The pipelined replies do not all fit: the server waits for room.
    const int client = adoptConnection(worker);
    ASSERT_GE(client, 0);

    const std::vector<Exchange> exchanges = {
        {"GET /one HTTP/1.1\r\nHost: h\r\n\r\n", "", 1, false},
        {"GET /split/request HTTP/1.1\r\nHo", "st: h\r\n\r\n", 1, false},
        {"POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n", std::string(1000, 'b'), 1, false},
        {"OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n", std::string(100, 'o'), 1, false},
        {pipelined(20), "", 20, true},
    };
    constexpr int kRounds = 3;
    ClientRun run;
    bool timedOut = false;
    std::thread clientThread(runClient, client, std::cref(exchanges), kRounds, std::ref(run));
    stopWhenIdle(worker, 20000, timedOut);
    worker.reactor.run();
    clientThread.join();

    EXPECT_FALSE(timedOut);
    EXPECT_EQ(run.repliesOk, kRounds * 24);
    EXPECT_EQ(run.repliesBad, 0);
    ASSERT_EQ(run.allocationsPerRound.size(), static_cast<std::size_t>(kRounds));
    EXPECT_GT(run.allocationsPerRound[0], 0) << "the first round fills the pools";
    for (int round = 1; round < kRounds; ++round)
        EXPECT_EQ(run.allocationsPerRound[static_cast<std::size_t>(round)], 0) << "round " << round;
}

// Waits until the server has stopped sending: bytes have arrived at fd and no more came for
// 50 ms. false after 5 s.
bool awaitStalledReply(int fd) {
    int last = -1;
    int steady = 0;
    for (int attempt = 0; attempt < 500; ++attempt) {
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &queued) != 0)
            return false;
        steady = queued > 0 && queued == last ? steady + 1 : 0;
        if (steady == 5)
            return true;
        last = queued;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Reads one 200 reply with a chunked body to its last chunk; false when the connection ends first
// or another reply comes.
bool readChunkedReply(int fd, std::vector<char> &buffer) {
    constexpr std::string_view kStatus = "HTTP/1.1 200 OK\r\n";
    constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";
    std::size_t held = 0;
    for (;;) {
        const std::string_view bytes(buffer.data(), held);
        if (bytes.size() >= kStatus.size() && !bytes.starts_with(kStatus))
            return false;
        if (bytes.ends_with(kLastChunk))
            return true;
        if (held == buffer.size())
            return false;
        const ssize_t n = ::recv(fd, buffer.data() + held, buffer.size() - held, 0);
        if (n <= 0)
            return false;
        held += static_cast<std::size_t>(n);
    }
}

struct StalledReplies {
    bool repliesOk = true;
    bool stalled = true;
    std::int64_t heldForSmallRequest = 0; // buffer storage the worker counts while the reply waits for room
    std::int64_t heldForLargeRequest = 0;
};

// Sends the large request and reads its reply (the pools and scratch buffers warm up), then sends
// each request in turn and, before reading its reply, samples what the worker's connections hold
// once the server waits for room to send; then closes the connection.
void runStalledReplies(int fd, const std::string &smallRequest, const std::string &largeRequest,
                       const net::MemoryUse &memory, StalledReplies &run) {
    std::vector<char> buffer(1 << 20);
    auto exchange = [&](const std::string &request, std::int64_t *heldWhileStalled) {
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                run.repliesOk = false;
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
        if (heldWhileStalled != nullptr) {
            run.stalled = run.stalled && awaitStalledReply(fd);
            *heldWhileStalled = memory.published();
        }
        run.repliesOk = run.repliesOk && readChunkedReply(fd, buffer);
    };
    exchange(largeRequest, nullptr);
    exchange(smallRequest, &run.heldForSmallRequest);
    exchange(largeRequest, &run.heldForLargeRequest);
    ::close(fd);
}

// A request whose header block needs about 1 MiB of input storage, and whose reply does not fit in
// the socket: once the reply is framed, the request's bytes are dead, and the storage they grew goes
// back before the wait for the peer begins. While the peer does not read, the server holds no more
// than it holds for the same reply to a small request.
TEST(ConnectionTask, AReplyWaitingForRoomHoldsNoneOfTheLargeInputItsRequestNeeded) {
    routing::handle("/", greet);
    net::SocketTable sockets;
    Worker worker;
    ASSERT_TRUE(worker.reactor.open(startConnection, &worker, sockets));
    // A 32 KB reply does not fit: the server waits for room.
    const int client = adoptConnection(worker);
    ASSERT_GE(client, 0);

    const std::string target = "/" + std::string(32 * 1024, 'a');
    const std::string smallRequest = "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string largeRequest =
        "GET " + target + " HTTP/1.1\r\nHost: h\r\nX-Padding: " + std::string(960 * 1000, 'x') + "\r\n\r\n";
    StalledReplies run;
    bool timedOut = false;
    std::thread clientThread(runStalledReplies, client, std::cref(smallRequest), std::cref(largeRequest),
                             std::cref(worker.reactor.memory()), std::ref(run));
    stopWhenIdle(worker, 20000, timedOut);
    worker.reactor.run();
    clientThread.join();

    EXPECT_FALSE(timedOut);
    ASSERT_TRUE(run.repliesOk) << "three 200 replies with a chunked greeting";
    ASSERT_TRUE(run.stalled) << "the server waited for room to send";
    EXPECT_GT(run.heldForSmallRequest, 0) << "the reply waiting in the output buffer is counted";
    EXPECT_LT(run.heldForLargeRequest - run.heldForSmallRequest, 64 * 1024)
        << "bytes held while the reply waits, beyond those held for the same reply to a small request";
}

} // namespace
} // namespace greeter::serve
