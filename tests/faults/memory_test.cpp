// Peers that try to make the server hold memory, with the server in a memory cgroup of the test's
// own: the connections that hold the most while they wait on their peer are closed before the
// budget (half the group's limit) is reached, the others are served throughout, and the process
// lives.
#include "faults/fault_support.h"
#include "support/test_cgroup.h"

#include <cerrno>
#include <sys/socket.h>
#include <vector>

namespace greeter::testing {
namespace {

using Memory = FaultTest;

constexpr long kLimitMib = 128;
constexpr std::size_t kHeldBlock = 1040000; // a header block that never ends, within the read budget

// Whether the server has ended the connection: its end of stream, or a reset, is there to read.
bool endedByServer(RawClient &client) {
    char byte;
    const ssize_t n = ::recv(client.fd(), &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A request answered on the bystander's kept connection and on a fresh one.
void expectServed(RawClient &kept, int round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(kept.send("GET /kept HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto reply = kept.readReply();
    ASSERT_TRUE(reply) << "the bystander's kept connection: " << kept.rawSoFar();
    EXPECT_EQ(reply->body, "Hello, \"/kept\"");
    RawClient fresh = RawClient::connect("127.0.0.1", 8080);
    ASSERT_TRUE(fresh.send("GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto freshReply = fresh.readReply();
    ASSERT_TRUE(freshReply) << "a fresh connection: " << fresh.rawSoFar();
    EXPECT_EQ(freshReply->body, "Hello, \"/fresh\"");
}

// Peers that each make the server hold a lot while it waits on them, 160 of them: more than the
// group's 128 MiB would allow, were none of them closed. The high mark (64 MiB) is passed again
// and again, and each time the server closes stalled connections until it holds less than the
// low mark (48 MiB): the peers it keeps are about between those marks' worth, and the bystander's
// light connection and new ones are served all along.
struct HeavyPeer {
    const char *name;
    std::string bytes;
    std::size_t heldKib; // about what one of them holds in the server
};

std::vector<HeavyPeer> heavyPeers() {
    std::string block = "GET /held HTTP/1.1\r\nHost: x\r\n";
    while (block.size() < kHeldBlock)
        block += "X-Filler: " + std::string(100, 'a') + "\r\n";
    block.resize(kHeldBlock);
    // 100,000 fields of six bytes: 1 MiB of input and a list of 4 MiB, held while the body is awaited.
    std::string fields = "POST /fields HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n";
    for (int i = 0; i < 100000; ++i)
        fields += "A: b\r\n";
    return {
        {"a header block that never ends", std::move(block), 1024},
        {"a long field list whose body never comes", fields + "\r\n12345", 5 * 1024},
    };
}

TEST_P(Memory, PeersThatHoldTheMostAreClosedAndTheOthersServed) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer's own memory (its shadow, the freed blocks it holds back), charged to the group, is "
                    "several times what the server counts";
#endif
    for (const HeavyPeer &kind : heavyPeers()) {
        SCOPED_TRACE(kind.name);
        TestCgroup cgroup("memory");
        const std::string limit = std::to_string(kLimitMib << 20);
        if (!cgroup.unavailableReason().empty() ||
            !cgroup.set(cgroup.unified() ? "memory.max" : "memory.limit_in_bytes", limit))
            GTEST_SKIP() << cgroup.unavailableReason();
        GreeterProcess server(GetParam(), {.cgroup = cgroup.path()});
        ASSERT_TRUE(server.started()) << server.readStderr();

        RawClient bystander = RawClient::connect("127.0.0.1", 8080);
        expectServed(bystander, 0);
        std::vector<RawClient> peers;
        for (int round = 1; round <= 16; ++round) {
            for (int i = 0; i < 10; ++i) {
                peers.push_back(RawClient::connect("127.0.0.1", 8080));
                (void)peers.back().send(kind.bytes); // fails once the server has closed it
            }
            expectServed(bystander, round);
            if (const std::optional<int> status = server.wait(std::chrono::milliseconds(0)))
                FAIL() << "the server died after " << peers.size() << " peers, wait status " << *status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::size_t kept = 0;
        for (RawClient &peer : peers)
            kept += endedByServer(peer) ? 0 : 1;
        // The high mark's worth, and the eighth of it that the reactors may grow by before one looks.
        EXPECT_LE(kept, 72 * 1024 / kind.heldKib) << "more peers kept than the high mark holds";
        EXPECT_GE(kept, 16 * 1024 / kind.heldKib) << "the server closed more than it had to";
        EXPECT_LT(statusKb(server.pid(), "VmRSS"), kLimitMib << 10);

        peers.clear();
        expectServed(bystander, 17);
        const std::optional<int> status = server.wait(std::chrono::milliseconds(0));
        EXPECT_FALSE(status) << "the server ended, wait status " << status.value_or(0) << ": " << server.readStderr();
    }
}

INSTANTIATE_TEST_SUITE_P(Binaries, Memory, ::testing::ValuesIn(greeterBinaries()),
                         binaryName<::testing::TestParamInfo<std::string>>);

} // namespace
} // namespace greeter::testing
