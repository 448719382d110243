// The one reply writer, against the head spelled out by plain concatenation: parts of every
// length up to past the longest that a head holds, so no length is copied wrong, and counts of
// every width.
#include "http1/reply.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace greeter::http1 {
namespace {

// A text of n bytes that differ from their neighbours, so a part copied to the wrong place or
// with the wrong length shows.
std::string textOf(std::size_t n, char first) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i)
        t += static_cast<char>(first + i % 23);
    return t;
}

std::string written(const Reply &reply, std::string_view date, std::string_view body) {
    text::ByteBuffer out;
    out.append("before");
    writeReply(reply, date, ReplyBody{body, {}}, out);
    const std::string bytes(out.view());
    EXPECT_EQ(bytes.substr(0, 6), "before") << "the reply is appended";
    return bytes.substr(6);
}

TEST(WriteReply, ReasonDateAndTypeOfEveryLength) {
    for (std::size_t n = 0; n <= 70; ++n) {
        SCOPED_TRACE(n);
        const std::string reason = textOf(std::min(n, StatusLine::kLongestReason), 'a');
        const std::string date = textOf(n, 'A');
        const std::string type = textOf(n + 1, 'b'); // an empty type is none
        for (const bool http11 : {true, false}) {
            Reply reply;
            reply.statusLine = StatusLine(http11, 299, reason);
            reply.contentLength = n;
            reply.contentType = type;
            EXPECT_EQ(written(reply, date, "body"),
                      std::string(http11 ? "HTTP/1.1" : "HTTP/1.0") + " 299 " + reason + "\r\nDate: " + date +
                          "\r\nContent-Length: " + std::to_string(n) + "\r\nContent-Type: " + type + "\r\n\r\nbody");
        }
    }
}

// Every status code in three digits, with the reason of those this service sends.
TEST(WriteReply, StatusLineOfEveryCode) {
    for (int status = 100; status <= 999; ++status) {
        SCOPED_TRACE(status);
        Reply reply;
        reply.statusLine = StatusLine(true, status, reasonPhrase(status));
        reply.addDate = false;
        reply.framing = ReplyFraming::headOnly;
        EXPECT_EQ(written(reply, "", ""),
                  "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) + "\r\n\r\n");
    }
}

// Each side of every power of ten, up to the largest count.
TEST(WriteReply, ContentLengthOfEveryWidth) {
    std::vector<std::size_t> lengths = {0, SIZE_MAX};
    for (std::size_t power = 1; power <= SIZE_MAX / 10; power *= 10)
        lengths.insert(lengths.end(), {power - 1, power, power + 1, power * 10 - 1});
    for (const std::size_t length : lengths) {
        SCOPED_TRACE(length);
        Reply reply;
        reply.contentLength = length;
        reply.framing = ReplyFraming::headOnly;
        EXPECT_EQ(written(reply, "D", ""),
                  "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
    }
}

// A chunked body: each non-empty piece, the first one and those after it, is one chunk, in order.
TEST(WriteReply, ChunksAreThePieces) {
    const std::vector<std::size_t> later = {0, 4, 1};
    const std::vector<std::size_t> none;
    const struct {
        const char *name;
        ReplyBody body;
        std::string chunks;
    } kCases[] = {
        {"one piece", ReplyBody{"abcdefgh"}, "8\r\nabcdefgh\r\n"},
        {"pieces after the first", ReplyBody{"abcdefgh", 3, later}, "3\r\nabc\r\n4\r\ndefg\r\n1\r\nh\r\n"},
        {"an empty first piece", ReplyBody{"abcde", 0, std::span(later).subspan(1)}, "4\r\nabcd\r\n1\r\ne\r\n"},
        {"nothing", ReplyBody{"", 0, none}, ""},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        Reply reply;
        reply.addDate = false;
        reply.framing = ReplyFraming::chunked;
        text::ByteBuffer out;
        writeReply(reply, "", c.body, out);
        EXPECT_EQ(out.view(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.chunks + "0\r\n\r\n");
    }
}

// A body sent as it is, of every short length and a few long ones, follows the head whole; HEAD's
// never does. Each into an output with room for it already, and into one that must grow (then the
// reply is written again from the start), with and without a handler field.
TEST(WriteReply, BodyOfEveryLengthAfterTheHead) {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 70; ++n)
        lengths.push_back(n);
    lengths.insert(lengths.end(), {255, 256, 2048, 5000});
    const StoredField field{0, 8, 8, 5};
    for (const std::size_t n : lengths)
        for (const ReplyFraming framing : {ReplyFraming::length, ReplyFraming::untilClose, ReplyFraming::headOnly})
            for (const bool withField : {false, true})
                for (const bool roomy : {false, true}) {
                    SCOPED_TRACE(testing::Message() << n << " bytes, framing " << static_cast<int>(framing)
                                                    << (withField ? ", a field" : "") << (roomy ? ", roomy" : ""));
                    const std::string body = textOf(n, 'a');
                    Reply reply;
                    reply.framing = framing;
                    reply.contentLength = n;
                    if (withField) {
                        reply.fields = std::span(&field, 1);
                        reply.fieldBytes = "Locationvalue";
                    }
                    text::ByteBuffer out;
                    if (roomy)
                        out.reserveMore(2 * n + 512);
                    out.append("before");
                    writeReply(reply, "D", ReplyBody{body}, out);
                    EXPECT_EQ(out.view(), "beforeHTTP/1.1 200 OK\r\n" +
                                              std::string(withField ? "Location: value\r\n" : "") +
                                              "Date: D\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
                                              (framing == ReplyFraming::headOnly ? "" : body));
                }
}

} // namespace
} // namespace greeter::http1
