#include "net/fd.h"
#include "serve/connection_options.h"
#include "support/greeter_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <vector>

namespace greeter::serve {
namespace {

int option(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
    return value;
}

// A loopback listener on an ephemeral port, and connections to it accepted one by one. It is bound
// in the test process's own network namespace (AcceptedSockets), where no other port can collide.
class LoopbackListener {
public:
    LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_.get(), 16), 0);
        EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&address), &length), 0);
        address_ = address;
    }
    int fd() const { return fd_.get(); }

    // Connects a client (kept open in clients) and accepts its connection.
    net::Fd acceptOne(std::vector<net::Fd> &clients) {
        connectOne(clients);
        return acceptNext();
    }
    // Connects a client, whose connection waits in the listen backlog.
    void connectOne(std::vector<net::Fd> &clients) {
        net::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr *>(&address_), sizeof address_), 0);
        clients.push_back(std::move(client));
    }
    net::Fd acceptNext() { return net::Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

private:
    net::Fd fd_;
    sockaddr_in address_{};
};

class AcceptedSockets : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string reason = testing::netnsUnavailableReason(); !reason.empty())
            GTEST_SKIP() << reason;
    }
};

TEST_F(AcceptedSockets, EveryAcceptedSocketHasThem) {
    LoopbackListener listener;
    ConnectionOptions options(listener.fd());
    std::vector<net::Fd> clients;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i == 0 ? "the first accepted socket" : "a later accepted socket");
        net::Fd accepted = listener.acceptOne(clients);
        ASSERT_TRUE(accepted);
        options.apply(accepted.get());
        EXPECT_EQ(option(accepted.get(), IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(option(accepted.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(option(accepted.get(), IPPROTO_TCP, TCP_KEEPINTVL), 15);
        EXPECT_EQ(option(accepted.get(), IPPROTO_TCP, TCP_KEEPIDLE), 15);
        EXPECT_TRUE(hasConnectionOptions(accepted.get()));
        EXPECT_TRUE(options.inherited()) << "the kernel copied them from the listener";
    }
}

// A connection made before the listener had the options lacks them (the kernel copies them when
// the connection is made): it gets them set, and the connections after it still inherit them.
TEST_F(AcceptedSockets, ConnectionsQueuedBeforeTheListenerHadThemGetThemToo) {
    LoopbackListener listener;
    std::vector<net::Fd> clients;
    listener.connectOne(clients);
    ConnectionOptions options(listener.fd());
    net::Fd early = listener.acceptNext();
    ASSERT_TRUE(early);
    options.apply(early.get());
    EXPECT_TRUE(hasConnectionOptions(early.get()));
    EXPECT_FALSE(options.inherited());
    for (int i = 0; i < 2; ++i) {
        net::Fd accepted = listener.acceptOne(clients);
        ASSERT_TRUE(accepted);
        options.apply(accepted.get());
        EXPECT_TRUE(hasConnectionOptions(accepted.get()));
        EXPECT_TRUE(options.inherited()) << "the listener's options are seen to carry over";
    }
}

TEST_F(AcceptedSockets, AFreshSocketLacksThemUntilSet) {
    LoopbackListener listener; // no options on this listener
    std::vector<net::Fd> clients;
    net::Fd accepted = listener.acceptOne(clients);
    ASSERT_TRUE(accepted);
    EXPECT_FALSE(hasConnectionOptions(accepted.get()));
    EXPECT_TRUE(setConnectionOptions(accepted.get()));
    EXPECT_TRUE(hasConnectionOptions(accepted.get()));
}

} // namespace
} // namespace greeter::serve
