// Faults of peers: resets in the middle of a reply, a peer that never reads, half-closed peers.
// Each costs only the connection concerned; the others are served throughout.
#include "faults/fault_support.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace greeter::testing {
namespace {

using Peers = FaultTest;
using Clock = std::chrono::steady_clock;

const std::string kMidRequest = delRequest(kMidDels);
const std::string kHugeRequest = ffRequest(kHugeFfs);
constexpr int kSmallWindow = 4096; // SO_RCVBUF of a peer that reads slowly or not at all

// One kept-alive connection that requests /steady over and over until told to stop.
class SteadyClient {
public:
    SteadyClient()
        : thread_([this](std::stop_token stop) {
              RawClient client = RawClient::connect("127.0.0.1", 8080);
              while (!stop.stop_requested()) {
                  auto start = Clock::now();
                  auto reply =
                      client.send("GET /steady HTTP/1.1\r\nHost: x\r\n\r\n") ? client.readReply() : std::nullopt;
                  if (!reply || reply->body != "Hello, \"/steady\"") {
                      failed_ = true;
                      return;
                  }
                  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
                  slowest_ = std::max<long>(slowest_, took);
                  ++served_;
                  std::this_thread::sleep_for(std::chrono::milliseconds(1)); // leave the CPUs to the faults
              }
          }) {}

    // Stops the client; the figures below are final afterwards.
    void stop() {
        thread_.request_stop();
        thread_.join();
    }
    int served() const { return served_; }
    bool failed() const { return failed_; }
    long slowestMs() const { return slowest_; }

private:
    std::atomic<int> served_{0};
    std::atomic<bool> failed_{false};
    std::atomic<long> slowest_{0};
    std::jthread thread_;
};

TEST_P(Peers, ResetsWhileTheReplyIsWrittenCostOnlyTheirOwnConnection) {
    GreeterProcess server(GetParam());
    ASSERT_TRUE(server.started()) << server.readStderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::size_t baseline = openDescriptors(server.pid());
    long rssBefore = statusKb(server.pid(), "VmRSS");

    // Thousands of resets; every twentieth one in the middle of a 4 MB reply that the server is still
    // writing itself, the others while a 126 KB reply is on its way.
    constexpr int kThreads = 2;
    constexpr int kPerThread = 1000;
    std::atomic<int> resets{0}, missing{0};
    SteadyClient steady;
    auto start = Clock::now();
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    RawClient client = RawClient::connect("127.0.0.1", 8080, kSmallWindow);
                    const std::string &request = i % 20 == 0 ? kHugeRequest : kMidRequest;
                    // The reply has begun: its first bytes are here, the rest is still to go.
                    if (!client.send(request) || !client.awaitData(std::chrono::seconds(10))) {
                        ++missing;
                        continue;
                    }
                    // Vary the point of the reset within the reply.
                    for (int more = (i + i / 20 + t) % 4; more > 0; --more)
                        client.awaitData(std::chrono::seconds(1));
                    client.reset();
                    ++resets;
                }
            });
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    steady.stop();
    EXPECT_EQ(resets, kThreads * kPerThread);
    EXPECT_EQ(missing, 0);
    EXPECT_FALSE(steady.failed());
    EXPECT_GT(steady.served(), 0);
    std::printf("[  figures ] %d resets during replies (%d of 4 MB) in %lld ms; the steady connection was served "
                "%d times, slowest %ld ms\n",
                resets.load(), kThreads * kPerThread / 20, static_cast<long long>(took), steady.served(),
                steady.slowestMs());

    // Every reset connection is gone on the server's side, and its buffers with it.
    EXPECT_TRUE(descriptorsFallTo(server.pid(), baseline, std::chrono::seconds(10)))
        << openDescriptors(server.pid()) << " descriptors, " << baseline << " before";
    long rssAfter = statusKb(server.pid(), "VmRSS");
    std::printf("[  figures ] server VmRSS %ld kB before, %ld kB after\n", rssBefore, rssAfter);
    EXPECT_LT(rssAfter, rssBefore + 1024 * 1024); // far below one reply kept per reset (1.2 GB)

    // The service itself is whole: a 4 MB greeting is delivered in full.
    RawClient check = RawClient::connect("127.0.0.1", 8080);
    check.send(kHugeRequest);
    auto reply = check.readReply(false, std::chrono::seconds(20));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->body == ffGreeting(kHugeFfs)); // not printed: megabytes
    EXPECT_TRUE(running(server));
    EXPECT_EQ(server.readStderr(), "");
}

// Times a run of requests on one kept-alive connection.
std::chrono::milliseconds timeRequests(int count) {
    RawClient client = RawClient::connect("127.0.0.1", 8080);
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        client.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
        auto reply = client.readReply(false, std::chrono::seconds(5));
        if (!reply || reply->body != "Hello, \"/quick\"")
            return std::chrono::hours(1);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST_P(Peers, APeerThatNeverReadsDoesNotSlowAnother) {
    // One reactor: both connections are served by the same thread.
    GreeterProcess server(GetParam(), {.cpus = {someCpu()}});
    ASSERT_TRUE(server.started()) << server.readStderr();
    constexpr int kRequests = 200;
    auto alone = timeRequests(kRequests);

    RawClient stalled = RawClient::connect("127.0.0.1", 8080, kSmallWindow);
    ASSERT_TRUE(stalled.send(kHugeRequest));
    ASSERT_TRUE(stalled.awaitData(std::chrono::seconds(10))); // the reply is stuck behind the window
    auto beside = timeRequests(kRequests);
    std::printf("[  figures ] %d requests: %lld ms alone, %lld ms beside a peer that does not read\n", kRequests,
                static_cast<long long>(alone.count()), static_cast<long long>(beside.count()));
    EXPECT_LT(beside, 10 * alone + std::chrono::seconds(1));

    // The stalled reply is whole once its peer reads.
    auto reply = stalled.readReply(false, std::chrono::seconds(20));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->field("Transfer-Encoding"), "chunked");
    EXPECT_TRUE(reply->body == ffGreeting(kHugeFfs)); // not printed: megabytes
    EXPECT_EQ(server.readStderr(), "");
}

TEST_P(Peers, APipeliningPeerGivesWayToItsNeighboursBetweenRequests) {
    // One reactor: both connections are served by the same thread. The heavy peer sends its
    // requests back to back and reads as fast as it can, so its socket rarely makes it wait.
    GreeterProcess server(GetParam(), {.cpus = {someCpu()}});
    ASSERT_TRUE(server.started()) << server.readStderr();
    constexpr int kHeavy = 32;
    RawClient heavy = RawClient::connect("127.0.0.1", 8080);
    ASSERT_TRUE(heavy.connected());
    std::atomic<int> heavyReplies{0};
    std::atomic<bool> readerDone{false};
    std::jthread sender([&] {
        for (int i = 0; i < kHeavy && heavy.send(kHugeRequest); ++i) {
        }
    });
    std::jthread reader([&] {
        const std::string end = "\r\n0\r\n\r\n"; // each chunked reply ends so; a greeting holds no CR
        std::vector<char> buffer(1 << 20);
        std::string tail;
        pollfd wait{heavy.fd(), POLLIN, 0};
        for (auto deadline = Clock::now() + std::chrono::seconds(60);
             heavyReplies < kHeavy && Clock::now() < deadline;) {
            if (::poll(&wait, 1, 1000) <= 0)
                continue;
            ssize_t n = ::recv(heavy.fd(), buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            const std::size_t kept = std::min<std::size_t>(static_cast<std::size_t>(n), 64);
            tail.append(buffer.data() + n - kept, kept);
            for (std::size_t at; (at = tail.find(end)) != std::string::npos; tail.erase(0, at + end.size()))
                ++heavyReplies;
            if (tail.size() > 64)
                tail.erase(0, tail.size() - 64);
        }
        readerDone = true;
    });
    // Whatever fails below, the two threads end: their socket is shut down before they are joined.
    struct Unblock {
        RawClient &client;
        ~Unblock() { ::shutdown(client.fd(), SHUT_RDWR); }
    } unblock{heavy};

    for (auto deadline = Clock::now() + std::chrono::seconds(30); heavyReplies == 0 && Clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(heavyReplies.load(), 0) << "the heavy peer got no reply";

    // Small requests one at a time while the heavy pipeline runs: each waits for at most the
    // request the heavy peer is in, not for a run of them.
    RawClient quick = RawClient::connect("127.0.0.1", 8080);
    int quickReplies = 0, mostHeavyDuringOne = 0;
    for (auto deadline = Clock::now() + std::chrono::seconds(60);
         heavyReplies < kHeavy - 2 && !readerDone && Clock::now() < deadline;) {
        const int before = heavyReplies;
        auto reply = quick.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n")
                         ? quick.readReply(false, std::chrono::seconds(30))
                         : std::nullopt;
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "Hello, \"/quick\"");
        ++quickReplies;
        mostHeavyDuringOne = std::max(mostHeavyDuringOne, heavyReplies - before);
    }
    std::printf("[  figures ] %d quick replies beside %d heavy ones; at most %d heavy replies during one quick one\n",
                quickReplies, kHeavy, mostHeavyDuringOne);
    EXPECT_LE(mostHeavyDuringOne, 3);
    for (auto deadline = Clock::now() + std::chrono::seconds(60); !readerDone && Clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(heavyReplies.load(), kHeavy);
}

TEST_P(Peers, HalfClosedPeersGetTheirFullReply) {
    GreeterProcess server(GetParam());
    ASSERT_TRUE(server.started()) << server.readStderr();
    struct Case {
        const char *name;
        std::string requests;
        std::vector<std::string> bodies; // one reply each, in order
        int receiveBuffer = 0;
        // The connection first serves a request of its own; then the server is stopped while the
        // requests and the end of stream arrive, so that one edge-triggered event reports both.
        bool keptAliveAndHeld = false;
    } cases[] = {
        {"one request", "GET /h HTTP/1.1\r\nHost: x\r\n\r\n", {"Hello, \"/h\""}},
        {"three pipelined requests",
         "GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\nGET /3 HTTP/1.1\r\nHost: x\r\n\r\n",
         {"Hello, \"/1\"", "Hello, \"/2\"", "Hello, \"/3\""}},
        // The first read fills the input block, nearly all of it with the second request, which
        // then no longer fits beside the unread rest: the input grows with unread bytes at an offset.
        {"a short request, then one with a 20,000-byte field",
         "GET /first HTTP/1.1\r\nHost: x\r\n\r\nGET /second HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'b') +
             "\r\n\r\n",
         {"Hello, \"/first\"", "Hello, \"/second\""}},
        {"a request and the end of stream in one event on a kept-alive connection",
         "GET /second HTTP/1.1\r\nHost: x\r\n\r\n",
         {"Hello, \"/second\""},
         0,
         true},
        {"a request with a body", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde", {"Hello, \"/p\""}},
        {"a chunked 4 MB greeting, read slowly", kHugeRequest, {ffGreeting(kHugeFfs)}, kSmallWindow},
        {"a 2 MB greeting that ends with the connection",
         delRequest(kBigDels, "HTTP/1.0"),
         {delGreeting(kBigDels)},
         kSmallWindow},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client = RawClient::connect("127.0.0.1", 8080, c.receiveBuffer);
        if (c.keptAliveAndHeld) {
            ASSERT_TRUE(client.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
            auto first = client.readReply();
            ASSERT_TRUE(first) << client.rawSoFar();
            EXPECT_EQ(first->body, "Hello, \"/first\"");
            server.signal(SIGSTOP);
            bool stopped = allThreadsStopped(server.pid(), std::chrono::seconds(5));
            bool sent = client.send(c.requests);
            client.shutdownWrite();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            server.signal(SIGCONT);
            ASSERT_TRUE(stopped);
            ASSERT_TRUE(sent);
        } else {
            ASSERT_TRUE(client.send(c.requests));
            client.shutdownWrite();
        }
        for (const std::string &body : c.bodies) {
            auto reply = client.readReply(false, std::chrono::seconds(20));
            ASSERT_TRUE(reply) << client.rawSoFar().substr(0, 200);
            EXPECT_EQ(reply->body.size(), body.size());
            EXPECT_TRUE(reply->body == body) << reply->body.substr(0, 200);
        }
        EXPECT_TRUE(client.endsWithin(std::chrono::seconds(2)));
    }
    EXPECT_TRUE(running(server));
    EXPECT_EQ(server.readStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Binaries, Peers, ::testing::ValuesIn(greeterBinaries()),
                         binaryName<::testing::TestParamInfo<std::string>>);

} // namespace
} // namespace greeter::testing
