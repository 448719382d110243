// A fixture for wire tests: a fresh greeter (greeter-src, or greeter with one reactor) on port 8080 in
// the test process's private network namespace, and raw clients that talk to it.
#pragma once

#include "support/greeter_process.h"
#include "support/raw_client.h"

#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace greeter::testing {

// A server the wire suites run against. The one-reactor server runs on a single CPU of the test
// process's mask, so it has one reactor: each connection reuses the socket slot, the pooled
// request state and the body decoder that the connection before it left.
struct WireServer {
    std::string name; // the test-name suffix
    std::string binary;
    bool oneReactor = false;
};

inline std::vector<WireServer> wireServers() {
    const std::vector<std::string> binaries = greeterBinaries();
    return {{"greeter", binaries[0]}, {"greeter_src", binaries[1]}, {"greeter_one_reactor", binaries[0], true}};
}

// For gtest's messages: the name, not the binary's path.
inline void PrintTo(const WireServer &server, std::ostream *out) {
    *out << server.name;
}

class WireTest : public ::testing::TestWithParam<WireServer> {
protected:
    void SetUp() override {
        if (std::string reason = netnsUnavailableReason(); !reason.empty())
            GTEST_SKIP() << reason;
        ProcessOptions options;
        if (GetParam().oneReactor)
            options.cpus = {someCpu()};
        server_ = std::make_unique<GreeterProcess>(GetParam().binary, options);
        ASSERT_TRUE(server_->started()) << server_->readStderr();
    }
    void TearDown() override {
        if (server_) {
            // Nothing about a single connection is ever logged, and nothing goes to stdout.
            EXPECT_EQ(server_->readStderr(), "");
            EXPECT_EQ(server_->readStdout(), "");
        }
    }

    RawClient connect(const char *host = "127.0.0.1") { return RawClient::connect(host, 8080); }

    // One request on a new connection; the reply, or nullopt.
    std::optional<Reply> exchange(const std::string &request, bool head = false) {
        RawClient client = connect();
        if (!client.send(request))
            return std::nullopt;
        return client.readReply(head);
    }

    GreeterProcess &server() { return *server_; }

private:
    std::unique_ptr<GreeterProcess> server_;
};

// The test-name suffix of a server.
inline std::string wireServerName(const ::testing::TestParamInfo<WireServer> &param) {
    return param.param.name;
}

#define GREETER_WIRE_SUITE(Suite)                                                                                      \
    INSTANTIATE_TEST_SUITE_P(Binaries, Suite, ::testing::ValuesIn(::greeter::testing::wireServers()),                  \
                             ::greeter::testing::wireServerName)

} // namespace greeter::testing
