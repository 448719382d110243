// Faults of the machine around connections: as many at once as the descriptor limit allows, and
// more clients than descriptors, after which service must come back by itself.
#include "faults/fault_support.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sys/resource.h>

namespace greeter::testing {
namespace {

using Connections = FaultTest;

// Descriptors left to the processes' own needs (reactors, pipes, the listener) below the limit.
constexpr std::size_t kSpareDescriptors = 256;

std::size_t ephemeralPorts() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    std::size_t low = 32768, high = 60999;
    range >> low >> high;
    return high - low + 1;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST_P(Connections, AsManyAsTheDescriptorLimitAllowsAreHeldAndEachServedTwice) {
    // The server child inherits the raised limit.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::size_t count = std::min<std::size_t>(limit.rlim_max, ephemeralPorts()) - kSpareDescriptors;

    GreeterProcess server(GetParam());
    ASSERT_TRUE(server.started()) << server.readStderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the start-up probe is closed
    std::size_t baseline = openDescriptors(server.pid());

    std::vector<RawClient> clients;
    clients.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        clients.push_back(RawClient::connect("127.0.0.1", 8080));
        ASSERT_TRUE(clients.back().connected()) << "connection " << i;
        ASSERT_TRUE(clients.back().send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n")) << "connection " << i;
    }
    for (std::size_t i = 0; i < count; ++i) {
        auto reply = clients[i].readReply(false, std::chrono::seconds(10));
        ASSERT_TRUE(reply) << "connection " << i << ": " << clients[i].rawSoFar();
        ASSERT_EQ(reply->body, "Hello, \"/first\"") << "connection " << i;
    }
    // Every connection is still open on the server's side.
    EXPECT_GE(openDescriptors(server.pid()), baseline + count);

    for (std::size_t i = 0; i < count; ++i)
        ASSERT_TRUE(clients[i].send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n")) << "connection " << i;
    for (std::size_t i = 0; i < count; ++i) {
        auto reply = clients[i].readReply(false, std::chrono::seconds(10));
        ASSERT_TRUE(reply) << "connection " << i << ": " << clients[i].rawSoFar();
        ASSERT_EQ(reply->body, "Hello, \"/second\"") << "connection " << i;
    }
    std::printf("[  figures ] %zu connections held at once (descriptor hard limit %llu), each served twice\n", count,
                static_cast<unsigned long long>(limit.rlim_max));

    clients.clear();
    EXPECT_TRUE(descriptorsFallTo(server.pid(), baseline, std::chrono::seconds(10)))
        << openDescriptors(server.pid()) << " descriptors, " << baseline << " before";
    EXPECT_TRUE(running(server));
    EXPECT_EQ(server.readStderr(), "");
}

// Serves one request on a new connection and closes it.
bool serveOne(const std::string &path) {
    RawClient client = RawClient::connect("127.0.0.1", 8080);
    if (!client.connected() || !client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"))
        return false;
    auto reply = client.readReply(false, std::chrono::seconds(5));
    return reply && reply->body == "Hello, \"" + path + "\"";
}

TEST_P(Connections, DescriptorExhaustionCostsOnlyWaitingAndServiceRecovers) {
    // One reactor keeps the server's own descriptors few, so the limit leaves room for about 50
    // connections; the other clients wait in the listen backlog while accepting fails.
    constexpr long kLimit = 64;
    constexpr std::size_t kClients = 300;
    GreeterProcess server(GetParam(), {.openFileLimit = kLimit, .cpus = {someCpu()}});
    ASSERT_TRUE(server.started()) << server.readStderr();
    // Served while descriptors are plentiful: a sanitizer build checks each dynamic type once,
    // through a pipe of its own, and would take the exhausted limit there for a fault.
    ASSERT_TRUE(serveOne("/warm"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the start-up probe is closed
    std::size_t baseline = openDescriptors(server.pid());

    std::vector<RawClient> waiting;
    for (std::size_t i = 0; i < kClients; ++i) {
        waiting.push_back(RawClient::connect("127.0.0.1", 8080));
        ASSERT_TRUE(waiting.back().connected()) << "connection " << i;
        waiting.back().send("GET /w HTTP/1.1\r\nHost: x\r\n\r\n");
    }

    // Each pass collects the replies that arrived and lets those clients go, which frees the
    // server's descriptors for the next clients in the backlog.
    std::size_t firstPass = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int pass = 0; !waiting.empty() && std::chrono::steady_clock::now() < deadline; ++pass) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<RawClient> still;
        for (RawClient &client : waiting) {
            auto reply = client.readReply(false, std::chrono::milliseconds(5));
            if (!reply) {
                still.push_back(std::move(client));
                continue;
            }
            EXPECT_EQ(reply->body, "Hello, \"/w\"");
        }
        if (pass == 0)
            firstPass = kClients - still.size();
        waiting = std::move(still);
        ASSERT_TRUE(running(server));
    }
    EXPECT_GT(firstPass, 0u);
    EXPECT_LT(firstPass, kClients); // the limit did bite
    EXPECT_TRUE(waiting.empty()) << waiting.size() << " clients never served";
    waiting.clear();

    std::vector<std::string> errLines = lines(server.readStderr());
    EXPECT_FALSE(errLines.empty());
    std::regex retry(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: accept tcp \[::\]:8080: )"
                     R"(accept4: too many open files; retrying in \d+m?s)");
    for (const std::string &line : errLines)
        EXPECT_TRUE(std::regex_match(line, retry)) << line;
    std::printf("[  figures ] descriptor limit %ld: %zu of %zu clients served at first, %zu retry lines, all "
                "served\n",
                kLimit, firstPass, kClients, errLines.size());

    // Full service once the clients have gone: no connection waits for a descriptor any more.
    ASSERT_TRUE(descriptorsFallTo(server.pid(), baseline, std::chrono::seconds(10)));
    std::size_t retriesBefore = lines(server.readStderr()).size();
    std::atomic<int> served{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 250; ++i)
                    served += serveOne("/after") ? 1 : 0;
            });
    }
    EXPECT_EQ(served, 1000);
    std::vector<RawClient> held;
    for (int i = 0; i < 32; ++i) {
        held.push_back(RawClient::connect("127.0.0.1", 8080));
        held.back().send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (RawClient &client : held) {
        auto reply = client.readReply(false, std::chrono::milliseconds(500)); // no retry delay in the way
        ASSERT_TRUE(reply) << client.rawSoFar();
        EXPECT_EQ(reply->body, "Hello, \"/held\"");
    }
    EXPECT_EQ(lines(server.readStderr()).size(), retriesBefore);
    EXPECT_TRUE(running(server));
}

INSTANTIATE_TEST_SUITE_P(Binaries, Connections, ::testing::ValuesIn(greeterBinaries()),
                         binaryName<::testing::TestParamInfo<std::string>>);

} // namespace
} // namespace greeter::testing
