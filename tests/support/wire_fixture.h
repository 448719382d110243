// A fixture for wire tests: a fresh greeter (or greeter-src) on port 8080 in the test process's
// private network namespace, and raw clients that talk to it.
#pragma once

#include "support/greeter_process.h"
#include "support/raw_client.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace greeter::testing {

class WireTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (std::string reason = netnsUnavailableReason(); !reason.empty())
            GTEST_SKIP() << reason;
        server_ = std::make_unique<GreeterProcess>(GetParam());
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

#define GREETER_WIRE_SUITE(Suite)                                                                                      \
    INSTANTIATE_TEST_SUITE_P(Binaries, Suite, ::testing::ValuesIn(::greeter::testing::greeterBinaries()),              \
                             ::greeter::testing::binaryName<::testing::TestParamInfo<std::string>>)

} // namespace greeter::testing
