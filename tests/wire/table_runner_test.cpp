// The wire-table runner itself: every part of a row that it compares can fail. Each row below is
// wrong in exactly one part about a reply the server gets right, and must be reported; the same
// rows with that part right must pass.
#include "support/rejection_replies.h"
#include "support/wire_fixture.h"
#include "support/wire_table.h"

#include <gtest/gtest-spi.h>

namespace greeter::testing {
namespace {

using TableRunner = WireTest;

// The failures that running the rows reports, taken away from the running test.
std::vector<std::string> failuresOf(const std::vector<Row> &rows, const TableOptions &options) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        runTable(rows, options);
    }
    std::vector<std::string> failures;
    for (int i = 0; i < results.size(); ++i)
        failures.push_back(results.GetTestPartResult(i).message());
    return failures;
}

const std::string kKept = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kClosed = "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST_P(TableRunner, EachComparedPartCanFail) {
    // Short: a kept connection never ends, and the rows that expect it to wait this long.
    TableOptions options{.endWithin = std::chrono::milliseconds(300)};
    struct Pair {
        Row wrong;
        Row right;
    } pairs[] = {
        {answered("exact reply", kKept, greeting("/b"), Then::canary),
         answered("exact reply", kKept, greeting("/a"), Then::canary)},
        {answered("status line", kKept, ReplyParts{.statusLine = "HTTP/1.1 201 OK"}, Then::canary),
         answered("status line", kKept, ReplyParts{.statusLine = "HTTP/1.1 200 OK"}, Then::canary)},
        {answered("a field's value", kClosed, ReplyParts{.fields = {{"Connection", "keep-alive"}}}, Then::end),
         answered("a field's value", kClosed, ReplyParts{.fields = {{"Connection", "close"}}}, Then::end)},
        {answered("a field that must be absent", kClosed, ReplyParts{.fields = {{"Connection", std::nullopt}}},
                  Then::end),
         answered("a field that must be absent", kClosed, ReplyParts{.fields = {{"Transfer-Encoding", std::nullopt}}},
                  Then::end)},
        {answered("the last field", kClosed, ReplyParts{.lastField = "Content-Type"}, Then::end),
         answered("the last field", kClosed, ReplyParts{.lastField = "Connection"}, Then::end)},
        {answered("the field names", kKept, ReplyParts{.fieldNames = std::vector<std::string>{"Date", "Content-Type"}},
                  Then::canary),
         answered("the field names", kKept,
                  ReplyParts{.fieldNames = std::vector<std::string>{"Date", "Content-Length", "Content-Type"}},
                  Then::canary)},
        {answered("the body", kKept, ReplyParts{.body = "Hello, \"/b\""}, Then::canary),
         answered("the body", kKept, ReplyParts{.body = "Hello, \"/a\""}, Then::canary)},
        {rejected("the whole stream", "GET / HTTP/1.1\r\n\r\n", kPlain400),
         rejected("the whole stream", "GET / HTTP/1.1\r\n\r\n", reasoned400("missing required Host header"))},
        {answered("the canary answered", kClosed, greeting("/a", "close"), Then::canary),
         answered("the canary answered", kKept, greeting("/a"), Then::canary)},
        {answered("the stream ends", kKept, greeting("/a"), Then::end),
         answered("the stream ends", kClosed, greeting("/a", "close"), Then::end)},
        {answered("a plain 400 follows", kClosed, greeting("/a", "close"), Then::plain400),
         answered("a plain 400 follows", kKept + "\r\n", greeting("/a"), Then::plain400)},
        {answered("the connection stays open", kClosed, greeting("/a", "close"), Then::staysOpen),
         answered("the connection stays open", kKept, greeting("/a"), Then::staysOpen)},
        // A row that compares nothing of its reply could not fail.
        {answered("nothing compared", kKept, ReplyParts{}, Then::canary),
         answered("nothing compared", kKept, ReplyParts{.body = "Hello, \"/a\""}, Then::canary)},
    };
    for (const Pair &pair : pairs) {
        SCOPED_TRACE(pair.wrong.name);
        EXPECT_FALSE(failuresOf({pair.wrong}, options).empty()) << "a wrong row passed";
        EXPECT_EQ(failuresOf({pair.right}, options), std::vector<std::string>{});
    }
}

TEST_P(TableRunner, AFailingRowDoesNotStopTheOthers) {
    // The first row stops at its first failure (the stream never ends); the second still runs.
    auto failures = failuresOf(
        {
            rejected("first, on a connection that stays open", kKept, ""),
            answered("second, with a wrong reply", kKept, greeting("/b"), Then::canary),
        },
        {.replyWithin = std::chrono::milliseconds(300)});
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_NE(failures[0].find("first, on a connection that stays open"), std::string::npos) << failures[0];
    EXPECT_NE(failures[1].find("second, with a wrong reply"), std::string::npos) << failures[1];
}

GREETER_WIRE_SUITE(TableRunner);

} // namespace
} // namespace greeter::testing
