/*
 * Runs tables of request and expected-reply rows against the server on port 8080, one new
 * connection per row. A background thread sends the request while the test thread reads and
 * compares the reply in full, in parts or as a whole stream. What must follow the reply is then
 * checked, often with a canary request whose exact answer shows that the server found the right
 * end of the previous request.
 */
#include "support/wire_table.h"

#include "support/rejection_replies.h"

#include <gtest/gtest.h>

namespace greeter::testing {

// Builds the reply with the date already masked, to match Reply::raw. Content "Bob" gives a body
// of 12 bytes; head drops the body but keeps its Content-Length.
std::string greeting(const std::string &content, const char *connection, const char *version, bool head) {
    std::string body = "Hello, \"" + content + "\"";
    std::string raw = std::string(version) +
                      " 200 OK\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\n";
    if (connection)
        raw += std::string("Connection: ") + connection + "\r\n";
    return raw + "\r\n" + (head ? "" : body);
}

// Sending on its own thread lets the caller read meanwhile, so a request larger than the socket
// buffers cannot block both ends. The client is held by reference and must outlive this object.
BackgroundSender::BackgroundSender(RawClient &client, std::string bytes)
    : client_(client), bytes_(std::move(bytes)), result_(sent_.get_future()),
      thread_([this] { sent_.set_value(client_.send(bytes_)); }) {}

BackgroundSender::~BackgroundSender() {
    // Makes a send that is still blocked fail, so the thread can finish.
    client_.shutdownWrite();
}

bool BackgroundSender::finishedWithin(std::chrono::milliseconds timeout) {
    if (!result_.valid())
        return false; // asked before: the answer was taken then
    if (result_.wait_for(timeout) != std::future_status::ready)
        return false;
    // get() empties the future, so the result is given once; a time-out above leaves it available.
    return result_.get();
}

namespace {

bool comparesNothing(const ReplyParts &parts) {
    return !parts.statusLine && parts.fields.empty() && !parts.lastField && !parts.fieldNames && !parts.body;
}

void expectParts(const Reply &reply, const ReplyParts &parts) {
    if (parts.statusLine) {
        EXPECT_EQ(reply.statusLine, *parts.statusLine);
    }
    for (const auto &[name, value] : parts.fields)
        EXPECT_EQ(reply.field(name), value) << "field " << name;
    if (parts.lastField) {
        EXPECT_FALSE(reply.fields.empty());
        // EXPECT does not stop the function, and back() on an empty vector is undefined.
        if (!reply.fields.empty()) {
            EXPECT_EQ(reply.fields.back().first, *parts.lastField);
        }
    }
    if (parts.fieldNames) {
        EXPECT_EQ(reply.fieldNames(), *parts.fieldNames);
    }
    if (parts.body) {
        EXPECT_EQ(reply.body, *parts.body);
    }
}

// The canary is answered exactly, and nothing follows it.
void expectCanary(RawClient &client, const TableOptions &options) {
    auto canary = client.readReply(false, options.replyWithin);
    ASSERT_TRUE(canary) << "the canary was not answered; received: " << client.rawSoFar();
    EXPECT_EQ(canary->raw, kCanaryReply);
    // An empty string requires a real end of stream: extra bytes or a nullopt from a time-out both
    // fail.
    EXPECT_EQ(client.readToEnd(options.endWithin), "");
}

void runRow(const Row &row, const TableOptions &options) {
    SCOPED_TRACE(row.name);
    const auto *stream = std::get_if<WholeStream>(&row.reply);
    const auto *parts = std::get_if<ReplyParts>(&row.reply);
    if (parts && comparesNothing(*parts))
        ADD_FAILURE() << "the row compares nothing of its reply";
    bool staysOpen = !stream && row.then == Then::staysOpen;
    if (staysOpen && options.canaryAfterEveryRow)
        ADD_FAILURE() << "a staysOpen row sends the canary after its reply, not behind its request";
    // The canary goes out in the same bytes as the request, so a wrongly judged request end spoils
    // its answer.
    bool canaryBehind = !staysOpen && (options.canaryAfterEveryRow || (!stream && row.then == Then::canary));

    RawClient client = RawClient::connect("127.0.0.1", 8080);
    ASSERT_TRUE(client.connected());
    // Declared after client, so it is destroyed first, on early returns too.
    BackgroundSender sender(client, canaryBehind ? row.request + kCanary : row.request);

    if (stream) {
        auto all = client.readToEnd(options.replyWithin);
        ASSERT_TRUE(all) << "the connection stayed open: " << client.rawSoFar();
        // Compares the bytes as received, with no date masked.
        EXPECT_EQ(*all, stream->bytes);
        return;
    }
    auto reply = client.readReply(row.request.starts_with("HEAD "), options.replyWithin);
    ASSERT_TRUE(reply) << "no reply; received: " << client.rawSoFar();
    if (parts) {
        expectParts(*reply, *parts);
    } else {
        EXPECT_EQ(reply->raw, std::get<std::string>(row.reply));
    }

    switch (row.then) {
    case Then::canary:
        expectCanary(client, options);
        break;
    case Then::end:
        EXPECT_EQ(client.readToEnd(options.endWithin), "");
        break;
    case Then::plain400:
        EXPECT_EQ(client.readToEnd(options.endWithin), kPlain400);
        break;
    case Then::staysOpen:
        // The first send must be complete before this thread writes, or the bytes of the two could
        // mix on the connection.
        ASSERT_TRUE(sender.finishedWithin(options.replyWithin)) << "the request was not sent in full";
        ASSERT_TRUE(client.send(row.beforeCanary + kCanary));
        expectCanary(client, options);
        break;
    }
}

} // namespace

void runTable(const std::vector<Row> &rows, const TableOptions &options) {
    // A failed ASSERT leaves just runRow, so the remaining rows still run.
    for (const Row &row : rows)
        runRow(row, options);
}

} // namespace greeter::testing
