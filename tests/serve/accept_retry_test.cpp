/*
 * Pins down two rules for failed accepts: how the wait before the next try grows, and which kind
 * each errno value is sorted into. Both are called directly with plain values, so no socket is
 * opened and no time is spent waiting.
 */
#include "serve/accept_policy.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace greeter::serve {
namespace {

// Each delay is computed from the previous one, and 0 asks for the first. Doubling 640 ms would
// give 1280 ms, so the ninth result is the cap of 1000 ms, printed as "1s". The last two rounds
// show that the cap holds.
TEST(AcceptRetry, DelayDoublesFrom5msUpTo1s) {
    std::vector<std::string> seen;
    std::chrono::milliseconds delay{0};
    for (int i = 0; i < 11; ++i) {
        delay = nextAcceptRetryDelay(delay);
        seen.push_back(formatRetryDelay(delay));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s",
                                              "1s", "1s"}));
}

// The limits on open files differ: EMFILE, the process's own, is transient, while ENFILE, the
// system-wide one, is fatal.
TEST(AcceptRetry, ErrorsAreClassified) {
    struct Case {
        const char *name;
        int code;
        AcceptErrorKind kind;
    } cases[] = {
        {"EAGAIN", EAGAIN, AcceptErrorKind::drained},
        {"ECONNABORTED", ECONNABORTED, AcceptErrorKind::skip},
        {"EINTR", EINTR, AcceptErrorKind::transient},
        {"EMFILE", EMFILE, AcceptErrorKind::transient},
        {"ETIMEDOUT", ETIMEDOUT, AcceptErrorKind::transient},
        // Errors of the one queued connection, not of the listener.
        {"ENETDOWN", ENETDOWN, AcceptErrorKind::transient},
        {"EPROTO", EPROTO, AcceptErrorKind::transient},
        {"ENOPROTOOPT", ENOPROTOOPT, AcceptErrorKind::transient},
        {"EHOSTDOWN", EHOSTDOWN, AcceptErrorKind::transient},
        {"ENONET", ENONET, AcceptErrorKind::transient},
        {"EHOSTUNREACH", EHOSTUNREACH, AcceptErrorKind::transient},
        {"EOPNOTSUPP", EOPNOTSUPP, AcceptErrorKind::transient},
        {"ENETUNREACH", ENETUNREACH, AcceptErrorKind::transient},
        {"EPERM", EPERM, AcceptErrorKind::transient},
        {"ENFILE", ENFILE, AcceptErrorKind::fatal},
        {"ENOMEM", ENOMEM, AcceptErrorKind::fatal},
        {"ENOBUFS", ENOBUFS, AcceptErrorKind::fatal},
        {"EBADF", EBADF, AcceptErrorKind::fatal},
        {"EINVAL", EINVAL, AcceptErrorKind::fatal},
        {"ENOTSOCK", ENOTSOCK, AcceptErrorKind::fatal},
    };
    for (const Case &c : cases) {
        // A failed comparison shows only the kinds, so the trace adds which errno it was.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classifyAcceptError(c.code), c.kind);
    }
}

} // namespace
} // namespace greeter::serve
