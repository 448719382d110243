// The leak-checking stop of a sanitizer build (SIGUSR2): the leak check runs only once no reactor
// holds a connection, and the process ends with its result. Release builds have no such stop.
#if defined(GREETER_LEAK_CHECK_STOP)
#include "support/greeter_process.h"
#include "support/raw_client.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sched.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace greeter::testing {
namespace {

class LeakCheckStop : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (std::string reason = netnsUnavailableReason(); !reason.empty())
            GTEST_SKIP() << reason;
    }
};

// Whether a socket of this network namespace listens on port 8080 (IPv6 or IPv4 table).
bool listeningOn8080() {
    for (const char *table : {"/proc/self/net/tcp6", "/proc/self/net/tcp"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (local.ends_with(":1F90") && state == "0A")
                return true;
        }
    }
    return false;
}

// Two CPUs of the test's affinity mask; fewer when it has fewer.
std::vector<int> twoCpus() {
    cpu_set_t mask;
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof mask, &mask) != 0)
        return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
        if (CPU_ISSET(cpu, &mask))
            cpus.push_back(cpu);
    return cpus;
}

bool served(RawClient &client, const std::string &path) {
    if (!client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"))
        return false;
    std::optional<Reply> reply = client.readReply();
    return reply && reply->body == "Hello, \"" + path + "\"";
}

// Two reactors, a connection on each: the first connection the server accepts goes to the first
// reactor, the next (while the first is open) to the second. With only the second one open, the
// stop waits for it; the process goes on serving it and ends, leak check passed, once it closes.
TEST_P(LeakCheckStop, WaitsUntilNoReactorHoldsAConnection) {
    const std::vector<int> cpus = twoCpus();
    if (cpus.size() < 2)
        GTEST_SKIP() << "needs two CPUs in the affinity mask (two reactors)";
    // No probe connection: the first connection accepted is the test's own.
    GreeterProcess greeter(GetParam(), {.waitForPort = false, .cpus = cpus});
    ASSERT_GT(greeter.pid(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!listeningOn8080() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(listeningOn8080()) << greeter.readStderr();

    std::optional<RawClient> first = RawClient::connect("127.0.0.1", 8080);
    ASSERT_TRUE(served(*first, "/first"));
    std::optional<RawClient> second = RawClient::connect("127.0.0.1", 8080);
    ASSERT_TRUE(served(*second, "/second"));
    first.reset();

    greeter.signal(SIGUSR2);
    std::optional<int> early = greeter.wait(std::chrono::milliseconds(400));
    ASSERT_FALSE(early.has_value()) << "ended (status " << *early
                                    << ") while the second reactor held a connection: " << greeter.readStderr();
    EXPECT_TRUE(served(*second, "/still")) << "the second reactor serves on while the stop waits";
    second.reset();

    std::optional<int> status = greeter.wait(std::chrono::seconds(4));
    ASSERT_TRUE(status.has_value()) << "did not end after its last connection closed";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "status " << *status << ": " << greeter.readStderr();
}

INSTANTIATE_TEST_SUITE_P(Binaries, LeakCheckStop, ::testing::ValuesIn(greeterBinaries()),
                         binaryName<::testing::TestParamInfo<std::string>>);

} // namespace
} // namespace greeter::testing
#endif
