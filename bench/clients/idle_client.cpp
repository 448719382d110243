// idle_client: opens N kept-alive connections to a server on loopback, one request on each, and
// reports the server's resident memory growth per idle connection.
//
//   idle_client PORT N PID [PID...]
//
// The RSS (VmRSS, summed over the given server processes) is read once N/10 connections are open
// and idle and again at N; the growth between the two, divided by the connections opened between
// them, leaves start-up costs out. Source addresses rotate through 127.0.0.2, .3, ... every 10,000
// connections so that ephemeral ports never run short. RLIMIT_NOFILE is raised to its hard limit.
// Prints one line "connections=N rss_tenth_kb=A rss_full_kb=B bytes_per_connection=X"; exits 1 on
// any failure and 2 when the run takes longer than its deadline (10 s).
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr auto kDeadline = std::chrono::seconds(10);
constexpr auto kSettle = std::chrono::milliseconds(300);
constexpr int kPerSourceAddress = 10000;
constexpr int kBatch = 500; // connections opened before their replies are read (below the backlog)

long rssKb(const std::vector<int> &pids) {
    long total = 0;
    for (int pid : pids) {
        std::string path = "/proc/" + std::to_string(pid) + "/status";
        std::FILE *f = std::fopen(path.c_str(), "r");
        if (f == nullptr)
            return -1;
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::strncmp(line, "VmRSS:", 6) == 0)
                total += std::atol(line + 6);
        std::fclose(f);
    }
    return total;
}

// Connects from 127.0.0.(2 + index / kPerSourceAddress) and sends one request. Returns the
// socket, or -1.
int connectAndSend(int port, int index) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<unsigned>(index / kPerSourceAddress));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    constexpr std::string_view kRequest = "GET /world HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads the length-framed reply to the request on fd; true for a complete reply of status 200.
bool readReply(int fd) {
    std::string reply;
    char chunk[4096];
    for (;;) {
        std::size_t end = reply.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::size_t at = reply.find("\r\nContent-Length: ");
            if (at != std::string::npos && at < end &&
                reply.size() >= end + 4 + std::strtoull(reply.c_str() + at + 18, nullptr, 10))
                break;
        }
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        reply.append(chunk, static_cast<std::size_t>(n));
    }
    return reply.compare(0, 13, "HTTP/1.1 200 ") == 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PORT N PID [PID...]\n", argv[0]);
        return 1;
    }
    int port = std::atoi(argv[1]);
    int count = std::atoi(argv[2]);
    std::vector<int> pids;
    for (int i = 3; i < argc; ++i)
        pids.push_back(std::atoi(argv[i]));

    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }

    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::vector<int> sockets;
    sockets.reserve(static_cast<std::size_t>(count));
    int tenth = count / 10;
    long rssTenth = -1;
    // Connections are opened in batches: each batch is connected and sent its requests first,
    // then its replies are read, so that opening does not wait for one round trip per connection.
    while (static_cast<int>(sockets.size()) < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "deadline passed after %zu connections\n", sockets.size());
            return 2;
        }
        const int opened = static_cast<int>(sockets.size());
        const int stop = opened < tenth ? tenth : count;
        const int batch = std::min(kBatch, stop - opened);
        for (int i = 0; i < batch; ++i) {
            int fd = connectAndSend(port, opened + i);
            if (fd < 0) {
                std::fprintf(stderr, "connection %d failed: %s\n", opened + i, std::strerror(errno));
                return 1;
            }
            sockets.push_back(fd);
        }
        for (int i = opened; i < opened + batch; ++i) {
            if (!readReply(sockets[static_cast<std::size_t>(i)])) {
                std::fprintf(stderr, "reply %d failed\n", i);
                return 1;
            }
        }
        if (static_cast<int>(sockets.size()) == tenth) {
            std::this_thread::sleep_for(kSettle);
            rssTenth = rssKb(pids);
        }
    }
    std::this_thread::sleep_for(kSettle);
    long rssFull = rssKb(pids);
    if (rssTenth < 0 || rssFull < 0) {
        std::fprintf(stderr, "cannot read the server's /proc status\n");
        return 1;
    }
    double perConnection = static_cast<double>(rssFull - rssTenth) * 1024.0 / static_cast<double>(count - tenth);
    std::printf("connections=%d rss_tenth_kb=%ld rss_full_kb=%ld bytes_per_connection=%.0f\n", count, rssTenth, rssFull,
                perConnection);
    for (int fd : sockets)
        ::close(fd);
    return 0;
}
