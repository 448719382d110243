// memory_client: peers that try to make a server on loopback hold memory, and a bystander whose
// requests must go on being served; reports the server's memory and the bystander's experience.
//
//   memory_client PORT PID [HEADERS REPLIES WAVES WAVE_SIZE]
//
// A bystander sends a keep-alive request every 20 ms on one connection and opens a fresh
// connection for one request every 200 ms, from start to end. Then:
//   1. the attack: HEADERS connections (default 300) that each send a 1,040,000-byte header block
//      that never ends, and REPLIES (default 100) that each ask for a 1,040,000-byte path of "'"
//      (a 5 MB greeting) and never read, opened 20 every 0.2 s; the run waits 2 s, counts the
//      attack connections the server has closed, closes the rest and waits 2 s more;
//   2. WAVES waves (default 5) of WAVE_SIZE connections (default 5,000) that each send a 27-byte
//      partial request, are held 1 s and closed; 2 s after the last wave closes.
// The server's RSS (VmRSS of PID) is read before and after each part; its peak (VmHWM) at the
// end. Prints "key=value" lines; exits 1 when a connection cannot be opened at all.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int gPort = 8080;
int gPid = 0;

long statusKb(const char *field) {
    const std::string path = "/proc/" + std::to_string(gPid) + "/status";
    std::FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long value = -1;
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, field, length) == 0 && line[length] == ':')
            value = std::atol(line + length + 1);
    std::fclose(f);
    return value;
}

bool serverAlive() {
    return ::kill(gPid, 0) == 0 && statusKb("VmRSS") >= 0;
}

// A connection from 127.0.0.(2 + source % 200), so that ephemeral ports never run short.
int connectTo(unsigned source, bool nonBlocking) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + source % 200);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(gPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    if (nonBlocking)
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// Sends a request and reads its reply (a greeting with a Content-Length) within 2 s.
bool exchange(int fd, std::string_view request) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return false;
    std::string reply;
    const auto deadline = Clock::now() + 2s;
    char buffer[4096];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        reply.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = reply.find("\r\n\r\n");
        if (end != std::string::npos && reply.ends_with("Hello, \"/bystander\""))
            return reply.starts_with("HTTP/1.1 200 OK");
    }
    return false;
}

struct Bystander {
    std::atomic<bool> stop{false};
    long requests = 0;
    long lost = 0;
    double worstMs = 0;
    std::jthread thread;

    void run() {
        constexpr std::string_view kRequest = "GET /bystander HTTP/1.1\r\nHost: x\r\n\r\n";
        int kept = -1;
        unsigned fresh = 0;
        auto nextFresh = Clock::now();
        while (!stop) {
            const auto start = Clock::now();
            if (kept < 0)
                kept = connectTo(199, false);
            bool ok = kept >= 0 && exchange(kept, kRequest);
            if (!ok && kept >= 0) {
                ::close(kept);
                kept = -1;
            }
            if (start >= nextFresh) {
                nextFresh = start + 200ms;
                const int fd = connectTo(fresh++ % 50, false);
                ok = ok && fd >= 0 && exchange(fd, kRequest);
                if (fd >= 0)
                    ::close(fd);
            }
            ++requests;
            lost += ok ? 0 : 1;
            worstMs = std::max(worstMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            std::this_thread::sleep_until(start + 20ms);
        }
        if (kept >= 0)
            ::close(kept);
    }
};

// An attack connection and the bytes it still has to send.
struct Attacker {
    int fd = -1;
    std::string bytes;
    std::size_t sent = 0;
    bool closedByServer = false;
};

// Pushes what the attackers still have to send for about duration; marks those the server closed.
void pushFor(std::vector<Attacker> &attackers, std::chrono::milliseconds duration) {
    const auto until = Clock::now() + duration;
    while (Clock::now() < until) {
        std::vector<pollfd> polls;
        std::vector<Attacker *> of;
        for (Attacker &a : attackers) {
            if (a.closedByServer || a.sent == a.bytes.size())
                continue;
            polls.push_back({a.fd, POLLOUT, 0});
            of.push_back(&a);
        }
        if (polls.empty()) {
            std::this_thread::sleep_until(until);
            return;
        }
        if (::poll(polls.data(), polls.size(), 20) <= 0)
            continue;
        for (std::size_t i = 0; i < polls.size(); ++i) {
            if (polls[i].revents == 0)
                continue;
            Attacker &a = *of[i];
            const ssize_t n = ::send(a.fd, a.bytes.data() + a.sent, a.bytes.size() - a.sent, MSG_NOSIGNAL);
            if (n > 0)
                a.sent += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN)
                a.closedByServer = true;
        }
    }
}

// Whether the server has ended the connection (its end of stream or a reset is there to read).
bool closedByServer(Attacker &a) {
    if (a.closedByServer)
        return true;
    char byte;
    for (;;) {
        const ssize_t n = ::recv(a.fd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return a.closedByServer = true;
        if (n < 0)
            return false;
        // Bytes of a reply: read on until they stop (a peer that never reads has not read them).
        char buffer[65536];
        while (::recv(a.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }
}

void print(const char *key, long value) {
    std::printf("%s=%ld\n", key, value);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: memory_client PORT PID [HEADERS REPLIES WAVES WAVE_SIZE]\n");
        return 1;
    }
    gPort = std::atoi(argv[1]);
    gPid = std::atoi(argv[2]);
    const int headers = argc > 3 ? std::atoi(argv[3]) : 300;
    const int replies = argc > 4 ? std::atoi(argv[4]) : 100;
    const int waves = argc > 5 ? std::atoi(argv[5]) : 5;
    const int waveSize = argc > 6 ? std::atoi(argv[6]) : 5000;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    Bystander bystander;
    bystander.thread = std::jthread([&] { bystander.run(); });
    std::this_thread::sleep_for(1s);
    const long rssBefore = statusKb("VmRSS");

    // 1. The attack, 20 connections every 0.2 s, replies spread among the header blocks.
    const std::string headerBlock = [] {
        std::string block = "GET /h HTTP/1.1\r\nHost: x\r\n";
        while (block.size() < 1040000)
            block += "X-Filler: " + std::string(100, 'a') + "\r\n";
        block.resize(1040000);
        return block;
    }();
    const std::string replyRequest = "GET /" + std::string(1040000, '\'') + " HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<Attacker> attackers;
    attackers.reserve(static_cast<std::size_t>(headers + replies));
    const int total = headers + replies;
    int failedConnects = 0;
    for (int opened = 0; opened < total;) {
        for (int i = 0; i < 20 && opened < total; ++i, ++opened) {
            Attacker a;
            a.fd = connectTo(static_cast<unsigned>(opened), true);
            if (a.fd < 0) {
                ++failedConnects;
                continue;
            }
            const bool asksReply = opened % 4 == 3 && opened / 4 < replies;
            a.bytes = asksReply ? replyRequest : headerBlock;
            attackers.push_back(std::move(a));
        }
        pushFor(attackers, 200ms);
    }
    pushFor(attackers, 2s);
    long shed = 0;
    for (Attacker &a : attackers)
        shed += closedByServer(a) ? 1 : 0;
    const long rssUnderAttack = statusKb("VmRSS");
    const bool aliveAfterAttack = serverAlive();
    for (Attacker &a : attackers)
        ::close(a.fd);
    std::this_thread::sleep_for(2s);
    const long rssAfterAttack = statusKb("VmRSS");

    // 2. Waves of partial requests.
    const long rssBeforeWaves = rssAfterAttack;
    long waveFailures = 0;
    for (int wave = 0; wave < waves; ++wave) {
        std::vector<int> fds;
        for (int i = 0; i < waveSize; ++i) {
            const int fd = connectTo(static_cast<unsigned>(i), false);
            if (fd < 0 || ::send(fd, "GET /partial HTTP/1.1\r\nHo", 25, MSG_NOSIGNAL) != 25 ||
                ::send(fd, "st", 2, MSG_NOSIGNAL) != 2) {
                ++waveFailures;
                if (fd >= 0)
                    ::close(fd);
                continue;
            }
            fds.push_back(fd);
        }
        std::this_thread::sleep_for(1s);
        for (int fd : fds)
            ::close(fd);
    }
    std::this_thread::sleep_for(2s);
    const long rssAfterWaves = statusKb("VmRSS");
    bystander.stop = true;
    bystander.thread.join();

    print("server_alive", aliveAfterAttack && serverAlive() ? 1 : 0);
    print("attack_connections", static_cast<long>(attackers.size()));
    print("attack_connect_failures", failedConnects);
    print("attack_shed", shed);
    print("rss_before_kb", rssBefore);
    print("rss_under_attack_kb", rssUnderAttack);
    print("rss_after_attack_kb", rssAfterAttack);
    print("rss_before_waves_kb", rssBeforeWaves);
    print("rss_after_waves_kb", rssAfterWaves);
    print("rss_peak_kb", statusKb("VmHWM"));
    print("wave_failures", waveFailures);
    print("bystander_requests", bystander.requests);
    print("bystander_lost", bystander.lost);
    std::printf("bystander_worst_ms=%.1f\n", bystander.worstMs);
    return 0;
}
