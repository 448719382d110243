/*
 * Tests what to do when accepting a connection fails: how long to wait before the next try, and
 * which kind of failure an errno value stands for.
 */
#include "serve/accept_policy.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace greeter::serve {
namespace {

// Each call gets the delay returned by the one before, starting from zero, which yields 5ms. After
// 640ms, doubling would give 1280ms, so the cap holds it at 1s.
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

// The two descriptor limits differ: EMFILE, the limit of the process, is transient, but ENFILE,
// that of the whole system, is fatal.
TEST(AcceptRetry, ErrorsAreClassified) {
    struct Case {
        int code;
        AcceptErrorKind kind;
    } cases[] = {
        {EAGAIN, AcceptErrorKind::drained},      {ECONNABORTED, AcceptErrorKind::skip},
        {EINTR, AcceptErrorKind::transient},     {EMFILE, AcceptErrorKind::transient},
        {ETIMEDOUT, AcceptErrorKind::transient}, {ENFILE, AcceptErrorKind::fatal},
        {ENOBUFS, AcceptErrorKind::fatal},       {EBADF, AcceptErrorKind::fatal},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(classifyAcceptError(c.code), c.kind);
    }
}

} // namespace
} // namespace greeter::serve
