/*
 * Checks how a listen backlog is worked out from the text of somaxconn, and what opening a TCP
 * listener on the loopback address reports. The backlog cases go from plain strings to real paths,
 * so parsing and file reading fail separately. The listener cases share a fixture that skips them
 * where no network namespace of their own is available.
 */
#include "net/listener.h"
#include "support/greeter_process.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace greeter::net {
namespace {

TEST(ListenBacklog, FromSomaxconnContents) {
    struct Case {
        const char *name;
        // nullopt stands for contents that could not be read, a separate input from an empty
        // string, though both give 128.
        std::optional<std::string> contents;
        int backlog;
    } cases[] = {
        {"a plain number", "4096", 4096},
        {"number then newline", "4096\n", 4096},
        {"zero falls back", "0", 128},
        {"above 65535 is capped", "70000", 65535},
        {"just below the too-large mark is capped", "16777214", 65535},
        {"16,777,215 falls back", "16777215", 128},
        {"far too large falls back", "99999999999999999999", 128},
        {"first field only", "300 400", 300},
        {"digits at the start of the field", "512abc", 512},
        {"not a digit", "abc", 128},
        {"empty", "", 128},
        {"unreadable", std::nullopt, 128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string_view> view;
        // For the nullopt row the view stays disengaged, since dereferencing empty contents would
        // be undefined.
        if (c.contents)
            view = *c.contents;
        EXPECT_EQ(backlogFromSomaxconn(view), c.backlog);
    }
}

TEST(ListenBacklog, MissingFileGives128) {
    EXPECT_EQ(readListenBacklog("/nonexistent/somaxconn"), 128);
}

TEST(ListenBacklog, ReadsFirstLineOfFile) {
    // mkstemp writes the chosen name over the six X's, so this must be a writable array;
    // afterwards it holds the real path.
    char path[] = "/tmp/somaxconnXXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "2048\n", 5), 5);
    ::close(fd);
    EXPECT_EQ(readListenBacklog(path), 2048);
    ::unlink(path);
}

// The ports these tests take are ephemeral ones of the test process's own network namespace, so
// they cannot collide with anything else on the machine.
class Listening : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string reason = testing::netnsUnavailableReason(); !reason.empty())
            GTEST_SKIP() << reason;
    }
};

TEST_F(Listening, BoundAddressIsReadBack) {
    // Port 0 lets the system pick a free port, so the address read back must show another number.
    auto opened = openListener("127.0.0.1", 0);
    ASSERT_TRUE(std::holds_alternative<Listener>(opened)) << std::get<NetError>(opened).text();
    const Listener &l = std::get<Listener>(opened);
    EXPECT_TRUE(l.boundAddress.starts_with("127.0.0.1:"));
    EXPECT_NE(l.boundAddress, "127.0.0.1:0");
}

TEST_F(Listening, PortInUseReadsAsListenBindError) {
    auto first = openListener("127.0.0.1", 0);
    ASSERT_TRUE(std::holds_alternative<Listener>(first));
    std::string bound = std::get<Listener>(first).boundAddress;
    std::uint16_t port = static_cast<std::uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
    auto second = openListener("127.0.0.1", port);
    ASSERT_TRUE(std::holds_alternative<NetError>(second));
    EXPECT_EQ(std::get<NetError>(second).text(), "listen tcp " + bound + ": bind: address already in use");
}

} // namespace
} // namespace greeter::net
