#include "http1/reply.h"

#include "http1/date.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cstring>

namespace greeter::http1 {
namespace {

constexpr std::size_t kMaxDecimal = 20;       // digits and sign of any 64-bit integer
constexpr std::size_t kLongestUsualType = 32; // of a Content-Type in the usual reply's block

// Writes into storage sized beforehand for the longest form of what it writes: no capacity check
// per piece, and literal pieces become plain stores.
class HeadCursor {
public:
    explicit HeadCursor(char *at) : at_(at) {}
    char *at() const { return at_; }

    // Pieces of 4 to 32 bytes (a date, a media type, a reason phrase) are copied as two fixed-size
    // blocks that overlap in the middle, which the compiler turns into a few moves; longer ones
    // go through memcpy.
    void put(std::string_view bytes) {
        const char *from = bytes.data();
        const std::size_t n = bytes.size();
        if (n >= 16 && n <= 32) {
            std::memcpy(at_, from, 16);
            std::memcpy(at_ + n - 16, from + n - 16, 16);
        } else if (n >= 8 && n < 16) {
            std::memcpy(at_, from, 8);
            std::memcpy(at_ + n - 8, from + n - 8, 8);
        } else if (n >= 4 && n < 8) {
            std::memcpy(at_, from, 4);
            std::memcpy(at_ + n - 4, from + n - 4, 4);
        } else if (n < 4) {
            for (std::size_t i = 0; i < n; ++i)
                at_[i] = from[i];
        } else {
            std::memcpy(at_, from, n);
        }
        at_ += n;
    }
    template <std::size_t N> void putLiteral(const char (&text)[N]) {
        std::memcpy(at_, text, N - 1);
        at_ += N - 1;
    }
    void putDecimal(int n) { at_ = std::to_chars(at_, at_ + kMaxDecimal, n).ptr; }
    // A byte count in decimal, two digits at a time. The automatic Content-Length is at most the
    // response buffer's size, so four digits serve; a larger count goes the general way.
    void putCount(std::size_t n) {
        if (n > 9999) {
            at_ = std::to_chars(at_, at_ + kMaxDecimal, n).ptr;
            return;
        }
        const auto small = static_cast<unsigned>(n);
        if (small >= 100) {
            if (small >= 1000)
                putTwoDigits(small / 100);
            else
                *at_++ = static_cast<char>('0' + small / 100);
            putTwoDigits(small % 100);
        } else if (small >= 10) {
            putTwoDigits(small);
        } else {
            *at_++ = static_cast<char>('0' + small);
        }
    }

    // A handler's field value as it goes out: a field line cannot hold CR or LF (RFC 9112
    // section 5), so those inside become spaces; spaces, tabs, CR and LF at either end are removed
    // (RFC 9110 section 5.5: a value has no leading or trailing white space).
    void putCleanValue(std::string_view value) {
        auto isEdge = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        while (!value.empty() && isEdge(value.front()))
            value.remove_prefix(1);
        while (!value.empty() && isEdge(value.back()))
            value.remove_suffix(1);
        for (char c : value)
            *at_++ = c == '\r' || c == '\n' ? ' ' : c;
    }

private:
    // 00 to 99, the two digits of each value in turn.
    static constexpr std::array<char, 200> kDigitPairs = [] {
        std::array<char, 200> pairs{};
        for (std::size_t i = 0; i < 100; ++i) {
            pairs[2 * i] = static_cast<char>('0' + i / 10);
            pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
        return pairs;
    }();
    void putTwoDigits(unsigned n) { // n < 100, written with a leading zero
        std::memcpy(at_, &kDigitPairs[2 * n], 2);
        at_ += 2;
    }

    char *at_;
};

// The most the head of this reply can take: what putHead may write.
std::size_t headBound(const ReplyHead &head, std::string_view reason, std::string_view date) {
    std::size_t n = sizeof "HTTP/1.1 \r\n" + kMaxDecimal + reason.size();
    for (const StoredField &f : head.fields)
        n += f.nameLength + sizeof ": \r\n" + f.valueLength;
    n += sizeof "Date: \r\n" + date.size();
    n += sizeof "Content-Length: \r\n" + kMaxDecimal;
    n += sizeof "Content-Type: \r\n" + head.contentType.size();
    n += sizeof "Connection: keep-alive\r\n";
    n += sizeof "Transfer-Encoding: chunked\r\n" + sizeof "\r\n";
    return n;
}

// The status line (RFC 9112 section 4), the field lines (RFC 9112 section 5) and the empty line.
char *putHead(const ReplyHead &head, std::string_view reason, std::string_view date, char *at) {
    HeadCursor cursor(at);
    if (head.status == 200) {
        if (head.http11)
            cursor.putLiteral("HTTP/1.1 200 OK\r\n");
        else
            cursor.putLiteral("HTTP/1.0 200 OK\r\n");
    } else {
        if (head.http11)
            cursor.putLiteral("HTTP/1.1 ");
        else
            cursor.putLiteral("HTTP/1.0 ");
        cursor.putDecimal(head.status);
        cursor.putLiteral(" ");
        cursor.put(reason);
        cursor.putLiteral("\r\n");
    }
    for (const StoredField &f : head.fields) {
        const std::string_view name = head.fieldName(f);
        if (head.dropConnectionField && name == "Connection")
            continue;
        cursor.put(name);
        cursor.putLiteral(": ");
        cursor.putCleanValue(head.fieldValue(f));
        cursor.putLiteral("\r\n");
    }
    if (head.addDate) {
        cursor.putLiteral("Date: ");
        cursor.put(date);
        cursor.putLiteral("\r\n");
    }
    if (head.contentLength) {
        cursor.putLiteral("Content-Length: ");
        cursor.putCount(*head.contentLength);
        cursor.putLiteral("\r\n");
    }
    if (!head.contentType.empty()) {
        cursor.putLiteral("Content-Type: ");
        cursor.put(head.contentType);
        cursor.putLiteral("\r\n");
    }
    switch (head.connection) {
    case AddedConnection::none:
        break;
    case AddedConnection::keepAlive:
        cursor.putLiteral("Connection: keep-alive\r\n");
        break;
    case AddedConnection::close:
        cursor.putLiteral("Connection: close\r\n");
        break;
    }
    if (head.framing == ReplyFraming::chunked)
        cursor.putLiteral("Transfer-Encoding: chunked\r\n");
    cursor.putLiteral("\r\n");
    return cursor.at();
}

// One chunk (RFC 9112 section 7.1): the size in lower-case hexadecimal, CR LF, the bytes, CR LF.
void appendChunk(std::string &out, std::string_view bytes) {
    char digits[2 * sizeof(std::size_t)];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, bytes.size(), 16);
    out.append(digits, end);
    out.append("\r\n");
    out.append(bytes);
    out.append("\r\n");
}

// The reply that nearly every request gets, the greeting's: status 200 over HTTP/1.1, no handler
// field, the added Date, Content-Length and Content-Type, and Connection "close" or nothing; the
// body follows as it is.
bool isUsualReply(const ReplyHead &head, std::string_view date) {
    return head.status == 200 && head.http11 && head.framing == ReplyFraming::length && head.fields.empty() &&
           head.addDate && head.contentLength && !head.contentType.empty() &&
           head.connection != AddedConnection::keepAlive && date.size() == kHttpDateSize &&
           head.contentType.size() <= kLongestUsualType;
}

// Such a reply: its head as one constant block with three values put in, without a branch per
// field, and a short body in the same block, so that it goes into out at once.
void appendUsualReply(const ReplyHead &head, std::string_view date, std::string_view body, std::string &out) {
    constexpr std::size_t kHeadSize =
        sizeof "HTTP/1.1 200 OK\r\nDate: " + kHttpDateSize + sizeof "\r\nContent-Length: " + kMaxDecimal +
        sizeof "\r\nContent-Type: " + kLongestUsualType + sizeof "\r\nConnection: close\r\n\r\n";
    constexpr std::size_t kShortBody = 256;
    char block[kHeadSize + kShortBody];
    HeadCursor cursor(block);
    cursor.putLiteral("HTTP/1.1 200 OK\r\nDate: ");
    cursor.put(date);
    cursor.putLiteral("\r\nContent-Length: ");
    cursor.putCount(*head.contentLength);
    cursor.putLiteral("\r\nContent-Type: ");
    cursor.put(head.contentType);
    if (head.connection == AddedConnection::none)
        cursor.putLiteral("\r\n\r\n");
    else
        cursor.putLiteral("\r\nConnection: close\r\n\r\n");
    if (body.size() <= kShortBody) {
        cursor.put(body);
        out.append(block, static_cast<std::size_t>(cursor.at() - block));
        return;
    }
    out.append(block, static_cast<std::size_t>(cursor.at() - block));
    out.append(body);
}

// Any head.
void appendHead(const ReplyHead &head, std::string_view date, std::string &out) {
    const std::string_view reason = head.status == 200 ? std::string_view() : reasonPhrase(head.status);
    const std::size_t bound = headBound(head, reason, date);
    // A head of usual size is built on the stack and appended; a longer one (a long Location, many
    // fields) in place, in storage sized for its bound.
    constexpr std::size_t kStackHead = 512;
    if (bound <= kStackHead) {
        char stackHead[kStackHead];
        const char *end = putHead(head, reason, date, stackHead);
        out.append(stackHead, static_cast<std::size_t>(end - stackHead));
        return;
    }
    const std::size_t start = out.size();
    out.resize(start + bound);
    const char *end = putHead(head, reason, date, out.data() + start);
    assert(end <= out.data() + out.size() && "the head stays within its bound");
    out.resize(static_cast<std::size_t>(end - out.data()));
}

// Any reply. Out of line, so that the usual reply's path does not save registers for it.
[[gnu::noinline]] void writeAnyReply(const ReplyHead &head, std::string_view date, const ReplyBody &body,
                                     std::string &out) {
    appendHead(head, date, out);
    switch (head.framing) {
    case ReplyFraming::length:
    case ReplyFraming::untilClose:
        out.append(body.bytes);
        return;
    case ReplyFraming::headOnly:
        return;
    case ReplyFraming::chunked: {
        std::size_t offset = 0;
        for (const std::size_t length : body.pieces) {
            if (length > 0) // an empty chunk would read as the last one
                appendChunk(out, body.bytes.substr(offset, length));
            offset += length;
        }
        out.append("0\r\n\r\n"); // the last chunk and an empty trailer section
        return;
    }
    }
}

} // namespace

std::string_view reasonPhrase(int code) {
    switch (code) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Request Entity Too Large";
    case 417:
        return "Expectation Failed";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "";
    }
}

void writeReply(const ReplyHead &head, std::string_view date, const ReplyBody &body, std::string &out) {
    if (isUsualReply(head, date))
        appendUsualReply(head, date, body.bytes, out);
    else
        writeAnyReply(head, date, body, out);
}

} // namespace greeter::http1
