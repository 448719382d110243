// request_client: sends a known number of requests to a server on loopback, for measurements that
// need an exact count (instructions per request under callgrind, system calls under strace).
//
//   request_client keepalive PORT K [PATH]     K requests one after another on one connection
//   request_client pipeline PORT K [PATH]      K requests on one connection, 16 in each send; the
//                                              next send after all 16 replies (as wrk pipelines)
//   request_client connections PORT K [PATH]   K connections of one request each (Connection: close)
//
// Every reply is read to its end (Content-Length, or end of stream after Connection: close) and
// must have status 200. Exits 0 after K replies, 1 on any failure, and 2 when the run takes longer
// than its deadline (30 s).
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr auto kDeadline = std::chrono::seconds(30);
constexpr long kPipelineDepth = 16; // requests in one send in pipeline mode

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one reply from fd; pending holds bytes read past the previous reply. untilClose: the reply
// ends with the stream. True for a complete reply of status 200.
bool readReply(int fd, std::string &pending, bool untilClose) {
    char chunk[16384];
    std::size_t headerEnd = std::string::npos;
    std::size_t total = std::string::npos;
    for (;;) {
        if (headerEnd == std::string::npos) {
            headerEnd = pending.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                if (pending.compare(0, 13, "HTTP/1.1 200 ") != 0 && pending.compare(0, 13, "HTTP/1.0 200 ") != 0)
                    return false;
                std::size_t at = pending.find("\r\nContent-Length: ");
                if (at != std::string::npos && at < headerEnd)
                    total = headerEnd + 4 + std::strtoull(pending.c_str() + at + 18, nullptr, 10);
                else if (!untilClose)
                    return false; // this client only reads length-framed replies on a kept connection
            }
        }
        if (!untilClose && total != std::string::npos && pending.size() >= total) {
            pending.erase(0, total);
            return true;
        }
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return untilClose && headerEnd != std::string::npos &&
                   (total == std::string::npos || pending.size() >= total);
        pending.append(chunk, static_cast<std::size_t>(n));
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s keepalive|pipeline|connections PORT K [PATH]\n", argv[0]);
        return 1;
    }
    std::string_view mode = argv[1];
    int port = std::atoi(argv[2]);
    long count = std::atol(argv[3]);
    std::string path = argc > 4 ? argv[4] : "/world";
    bool pipeline = mode == "pipeline";
    bool keepAlive = mode == "keepalive" || pipeline;
    if (!keepAlive && mode != "connections") {
        std::fprintf(stderr, "unknown mode %s\n", argv[1]);
        return 1;
    }
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          (keepAlive ? std::string() : std::string("Connection: close\r\n")) + "\r\n";
    auto deadline = std::chrono::steady_clock::now() + kDeadline;

    // One send carries depth requests; all their replies are read before the next send.
    const long depth = pipeline ? kPipelineDepth : 1;
    std::string batch;
    for (long i = 0; i < depth; ++i)
        batch += request;

    std::string pending;
    int fd = -1;
    for (long i = 0; i < count; i += depth) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "deadline passed after %ld replies\n", i);
            return 2;
        }
        if (fd < 0) {
            fd = connectTo(port);
            pending.clear();
            if (fd < 0) {
                std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
                return 1;
            }
        }
        const long inBatch = count - i < depth ? count - i : depth;
        if (!sendAll(fd, std::string_view(batch).substr(0, request.size() * static_cast<std::size_t>(inBatch)))) {
            std::fprintf(stderr, "request %ld failed\n", i);
            return 1;
        }
        for (long j = 0; j < inBatch; ++j) {
            if (!readReply(fd, pending, !keepAlive)) {
                std::fprintf(stderr, "request %ld failed\n", i + j);
                return 1;
            }
        }
        if (!keepAlive) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd >= 0)
        ::close(fd);
    std::printf("%ld replies\n", count);
    return 0;
}
