/*
 * Speaks HTTP over a plain blocking socket and leaves the bytes visible to the test. Received data
 * enters buffer_ through fill(), and the reading methods differ in how long they call it and what
 * they take out. Bytes beyond one reply stay buffered for the next read, so pipelined replies can
 * be read one by one. ended_ records that the peer finished or reset the stream, which lets
 * callers tell that from a time-out.
 */
#include "support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace greeter::testing {

// Names are compared case-sensitively, and the first of several equal names wins.
std::optional<std::string> Reply::field(std::string_view name) const {
    for (const auto &[n, v] : fields)
        if (n == name)
            return v;
    return std::nullopt;
}

std::vector<std::string> Reply::fieldNames() const {
    std::vector<std::string> names;
    for (const auto &f : fields)
        names.push_back(f.first);
    return names;
}

std::string maskDate(std::string raw) {
    std::size_t headEnd = raw.find("\r\n\r\n");
    std::size_t at = raw.find("\r\nDate: ");
    // A Date inside the body is left alone: the match must lie before the blank line. The 8 added
    // below is the length of CR LF plus "Date: ".
    if (at != std::string::npos && at < headEnd) {
        std::size_t start = at + 8;
        std::size_t end = raw.find("\r\n", start);
        raw.replace(start, end - start, "<date>");
    }
    return raw;
}

RawClient RawClient::connect(const char *host, int port, int receiveBuffer) {
    sockaddr_storage storage{};
    socklen_t length;
    int family;
    // A colon occurs in IPv6 literals but not in dotted IPv4 ones, so it picks the address family.
    if (std::string_view(host).find(':') != std::string_view::npos) {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, host, &v6.sin6_addr);
        length = sizeof v6;
        family = AF_INET6;
    } else {
        auto &v4 = reinterpret_cast<sockaddr_in &>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host, &v4.sin_addr);
        length = sizeof v4;
        family = AF_INET;
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return RawClient(-1);
    // Must precede connect, because TCP settles its window scale from the receive buffer during
    // the handshake.
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0) {
        ::close(fd);
        return RawClient(-1);
    }
    return RawClient(fd);
}

// The source is left with -1, so its destructor does not close the descriptor now owned here.
RawClient::RawClient(RawClient &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), ended_(other.ended_) {}

RawClient &RawClient::operator=(RawClient &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        ended_ = other.ended_;
    }
    return *this;
}

RawClient::~RawClient() {
    if (fd_ >= 0)
        ::close(fd_);
}

// The kernel may take part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false result instead of a SIGPIPE that would kill the test.
bool RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RawClient::shutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
}

void RawClient::reset() {
    // Linger on with zero seconds makes close drop unsent data and send a reset instead of a
    // normal end.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
}

// Does at most one recv, so callers loop until they have enough. On false, ended_ tells the end of
// the stream from a time-out.
bool RawClient::fill(std::chrono::steady_clock::time_point deadline) {
    if (ended_ || fd_ < 0)
        return false;
    // The cast rounds down, so less than one millisecond left counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // End of file and a receive error both end the stream for good; bytes already buffered stay
    // readable.
    if (n <= 0) {
        ended_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// One deadline covers head and body together. buffer_ is cut only on success, so after nullopt
// rawSoFar() still shows the bytes.
std::optional<Reply> RawClient::readReply(bool head, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(deadline))
            return std::nullopt;
    Reply reply;
    std::string head_ = buffer_.substr(0, headEnd);
    std::size_t lineEnd = head_.find("\r\n");
    reply.statusLine = head_.substr(0, lineEnd);
    std::size_t pos = lineEnd == std::string::npos ? head_.size() : lineEnd + 2;
    while (pos < head_.size()) {
        std::size_t end = head_.find("\r\n", pos);
        // The last field line has no CR LF of its own, because the head was cut before the blank
        // line.
        if (end == std::string::npos)
            end = head_.size();
        std::string line = head_.substr(pos, end - pos);
        std::size_t colon = line.find(": ");
        if (colon == std::string::npos)
            return std::nullopt;
        reply.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        pos = end + 2;
    }
    std::size_t bodyStart = headEnd + 4;
    std::size_t consumed = bodyStart;
    auto length = reply.field("Content-Length");
    bool chunked = reply.field("Transfer-Encoding") == "chunked";
    // A HEAD reply may carry a Content-Length, but waiting for that many bytes would time out.
    if (head) {
        // no body
    } else if (chunked) {
        // For "5\r\nhello\r\n0\r\n\r\n", counted from bodyStart, the first data starts at 3 and
        // the next size line at 3 + 5 + 2 = 10. The zero chunk's dataStart is 13, and its final CR
        // LF brings consumed to 15.
        std::size_t at = bodyStart;
        for (;;) {
            std::size_t sizeEnd;
            while ((sizeEnd = buffer_.find("\r\n", at)) == std::string::npos)
                if (!fill(deadline))
                    return std::nullopt;
            std::size_t size = std::stoul(buffer_.substr(at, sizeEnd - at), nullptr, 16);
            std::size_t dataStart = sizeEnd + 2;
            while (buffer_.size() < dataStart + size + 2)
                if (!fill(deadline))
                    return std::nullopt;
            if (size == 0) {
                consumed = dataStart + 2;
                break;
            }
            reply.body.append(buffer_, dataStart, size);
            at = dataStart + size + 2;
        }
    } else if (length) {
        std::size_t n = std::stoul(*length);
        while (buffer_.size() < bodyStart + n)
            if (!fill(deadline))
                return std::nullopt;
        reply.body = buffer_.substr(bodyStart, n);
        consumed = bodyStart + n;
    } else {
        // Without a length or chunks the body runs to the end of the stream, so a time-out here
        // means it is incomplete.
        while (fill(deadline)) {
        }
        if (!ended_)
            return std::nullopt;
        reply.body = buffer_.substr(bodyStart);
        consumed = buffer_.size();
    }
    // The mask is applied to a copy, after the lengths have been worked out on the real bytes.
    reply.raw = maskDate(buffer_.substr(0, consumed));
    buffer_.erase(0, consumed);
    return reply;
}

std::optional<std::string> RawClient::readToEnd(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    if (!ended_)
        return std::nullopt;
    // Includes bytes left over from earlier reads, and empties the buffer.
    return std::exchange(buffer_, {});
}

bool RawClient::endsWithin(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Bytes buffered before the call do not count as further data.
    std::size_t before = buffer_.size();
    while (fill(deadline)) {
    }
    return ended_ && buffer_.size() == before;
}

bool RawClient::awaitData(std::chrono::milliseconds timeout) {
    // Data already in buffer_ does not satisfy this; a new recv must deliver something.
    return fill(std::chrono::steady_clock::now() + timeout);
}

bool RawClient::staysSilent(std::chrono::milliseconds duration) {
    auto deadline = std::chrono::steady_clock::now() + duration;
    std::size_t before = buffer_.size();
    // One call is enough: arriving data, the end of the stream or the deadline each settles the
    // answer.
    fill(deadline);
    return !ended_ && buffer_.size() == before;
}

} // namespace greeter::testing
