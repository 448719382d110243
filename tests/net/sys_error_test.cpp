/*
 * Checks the wording of network errors from the inside out: first the text for a bare errno value,
 * then the whole line a NetError builds from operation, address, failing call and cause, and last
 * the host and port form that such addresses take. The tests share no state and open no socket.
 */
#include "net/address.h"
#include "net/sys_error.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace greeter::net {
namespace {

TEST(ErrorTexts, ErrnoDescriptionsStartLowerCase) {
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {EADDRINUSE, "address already in use"},
        {EACCES, "permission denied"},
        {EMFILE, "too many open files"},
        {ENFILE, "too many open files in system"},
        {EINTR, "interrupted system call"},
        {ETIMEDOUT, "connection timed out"},
        {ECONNABORTED, "software caused connection abort"},
        {9999, "errno 9999"},
        {-3, "errno -3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // 9999 and -3 have no description, so the number itself, sign included, is expected.
        EXPECT_EQ(errnoText(c.code), c.text);
    }
}

TEST(ErrorTexts, NetworkErrorsReadOpNetworkAddressCallCause) {
    EXPECT_EQ((NetError{"listen", ":8080", SysError{"bind", EADDRINUSE}}.text()),
              "listen tcp :8080: bind: address already in use");
    EXPECT_EQ((NetError{"accept", "[::]:8080", SysError{"accept4", EMFILE}}.text()),
              "accept tcp [::]:8080: accept4: too many open files");
    EXPECT_EQ((NetError{"accept", "0.0.0.0:8080", SysError{"accept4", ENFILE}}.text()),
              "accept tcp 0.0.0.0:8080: accept4: too many open files in system");
}

TEST(ErrorTexts, HostsWithColonsAreBracketed) {
    EXPECT_EQ(joinHostPort("", 8080), ":8080");
    // Brackets keep the host's own colons apart from the one before the port.
    EXPECT_EQ(joinHostPort("::", 8080), "[::]:8080");
    EXPECT_EQ(joinHostPort("0.0.0.0", 8080), "0.0.0.0:8080");
    EXPECT_EQ(joinHostPort("fe80::1%eth0", 1), "[fe80::1%eth0]:1");
}

} // namespace
} // namespace greeter::net
