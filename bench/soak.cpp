// Soak driver: starts greeter, sends it mixed traffic from several client threads for a while and
// samples its memory; or measures its peak memory while many request bodies arrive at once.
//
// Built and run by bench/soak (see there), which gives it a private network namespace:
//   soak --greeter PATH [--duration SECONDS] [--threads N]   mixed traffic, 180 s and 8 threads by default
//   soak --greeter PATH --bodies                             100 bodies of 200,000 bytes sent at once
//   soak --greeter PATH --fairness                           small requests beside a heavy pipeliner, one worker
//   soak --greeter PATH --unread                             200 clients that never read a 4 MB greeting
//
// Mixed traffic: good requests on kept-alive connections (greetings, HEAD, bodies, chunked
// bodies, long paths, pipelining, redirects), hostile ones (each with the reply it must get) and
// aborted connections (resets before, during and after a request, replies left unread, resets in
// the middle of a 126 KB or 4 MB reply). Every reply is checked; a wrong or missing one counts as
// an error. The figures: requests answered, connections, errors, and the server's VmRSS at the
// start, at its peak and after the clients have gone.
#include "support/raw_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <latch>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using greeter::testing::RawClient;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The loopback of a fresh network namespace starts down.
void bringLoopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        (void)::ioctl(fd, SIOCSIFFLAGS, &request);
    }
    if (fd >= 0)
        ::close(fd);
}

long statusKb(pid_t pid, const char *field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line, prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::atol(line.c_str() + prefix.size());
    return -1;
}

// The server child; its standard error goes to a file whose lines are counted at the end.
struct Server {
    pid_t pid = -1;
    std::string errPath;

    // cpu >= 0: the server runs on that CPU alone, so one worker serves every connection.
    bool start(const char *binary, int cpu = -1) {
        char path[] = "/tmp/greeter-soak-XXXXXX";
        int err = ::mkstemp(path);
        if (err < 0)
            return false;
        errPath = path;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(err, STDERR_FILENO);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            if (cpu >= 0) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                ::sched_setaffinity(0, sizeof one, &one);
            }
            char *argv[] = {const_cast<char *>(binary), nullptr};
            ::execv(binary, argv);
            ::_exit(127);
        }
        ::close(err);
        for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
            if (RawClient::connect("127.0.0.1", 8080).connected())
                return true;
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
        }
        return false;
    }
    bool running() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
    std::size_t descriptors() const {
        std::size_t n = 0;
        DIR *dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
        while (dirent *entry = dir ? ::readdir(dir) : nullptr)
            n += entry->d_name[0] != '.';
        if (dir)
            ::closedir(dir);
        return n;
    }
    std::size_t errLines() const {
        std::ifstream in(errPath);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    }
    ~Server() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (!errPath.empty())
            ::unlink(errPath.c_str());
    }
};

struct Counters {
    std::atomic<long> requests{0};    // replies received and found right
    std::atomic<long> connections{0}; // connections opened
    std::atomic<long> errors{0};      // replies wrong or missing, connections refused
    std::atomic<long> good{0}, hostile{0}, aborted{0};
};

const std::string kRejectionFields = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

std::string rejection(const std::string &status) {
    return "HTTP/1.1 " + status + kRejectionFields + status;
}

std::string repeated(const std::string &piece, std::size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// Requests whose greetings are long: %7F becomes six bytes, a raw 0xFF four.
const std::string kMidRequest = "GET /" + repeated("%7F", 21000) + " HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kHugeRequest = "GET /" + std::string(1048000, '\xff') + " HTTP/1.1\r\nHost: x\r\n\r\n";

class Traffic {
public:
    Traffic(Counters &counters, unsigned seed) : counters_(counters), random_(seed) {}

    void oneConnection() {
        int roll = pick(100);
        if (roll < 70)
            good();
        else if (roll < 85)
            hostile();
        else
            aborted();
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    RawClient open(int receiveBuffer = 0) {
        RawClient client = RawClient::connect("127.0.0.1", 8080, receiveBuffer);
        ++counters_.connections;
        if (!client.connected())
            fail("connect");
        return client;
    }

    void fail(const char *what) {
        if (++counters_.errors <= 20)
            std::fprintf(stderr, "soak: error: %s\n", what);
    }

    // Checks one reply; counts it.
    bool expect(RawClient &client, const std::string &status, const std::string &body, bool head = false) {
        auto reply = client.readReply(head, 10s);
        if (!reply || reply->statusLine != status || (!head && reply->body != body)) {
            fail(reply ? "wrong reply" : "no reply");
            return false;
        }
        ++counters_.requests;
        return true;
    }

    std::string randomPath() {
        std::string path = "/";
        for (int i = pick(40); i >= 0; --i)
            path += static_cast<char>('a' + pick(26));
        return path;
    }

    void good() {
        ++counters_.good;
        RawClient client = open();
        if (!client.connected())
            return;
        const std::string ok = "HTTP/1.1 200 OK";
        for (int n = 1 + pick(32); n > 0; --n) {
            std::string path = randomPath();
            std::string greeting = "Hello, \"" + path + "\"";
            bool sent = true, right = true;
            switch (pick(8)) {
            case 0:
                sent = client.send("HEAD " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
                right = sent && expect(client, ok, "", true);
                break;
            case 1: {
                std::size_t length = static_cast<std::size_t>(pick(4097));
                sent =
                    client.send("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
                                "\r\n\r\n" + std::string(length, 'b'));
                right = sent && expect(client, ok, greeting);
                break;
            }
            case 2:
                sent = client.send("PUT " + path +
                                   " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "5;x=y\r\nhello\r\n3\r\nabc\r\n0\r\nT: v\r\n\r\n");
                right = sent && expect(client, ok, greeting);
                break;
            case 3: {
                std::string longPath = "/" + std::string(2040 + static_cast<std::size_t>(pick(6000)), 'l');
                sent = client.send("GET " + longPath + " HTTP/1.1\r\nHost: x\r\n\r\n");
                right = sent && expect(client, ok, "Hello, \"" + longPath + "\"");
                break;
            }
            case 4:
                sent = client.send("GET " + path +
                                   " HTTP/1.1\r\nHost: x\r\n\r\nGET /caf%C3%A9?q=1 HTTP/1.1\r\nHost: "
                                   "x\r\n\r\n");
                right = sent && expect(client, ok, greeting) && expect(client, ok, "Hello, \"/caf\xc3\xa9\"");
                break;
            case 5:
                sent = client.send("GET /a/../" + path.substr(1) + " HTTP/1.1\r\nHost: x\r\n\r\n");
                right = sent && expect(client, "HTTP/1.1 301 Moved Permanently",
                                       "<a href=\"" + path + "\">Moved Permanently</a>.\n\n");
                break;
            case 6:
                sent = client.send("GET " + path + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
                right = sent && expect(client, "HTTP/1.0 200 OK", greeting);
                break;
            default:
                sent = client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
                right = sent && expect(client, ok, greeting);
                break;
            }
            if (!sent)
                fail("send");
            if (!sent || !right)
                return;
        }
        if (pick(2) == 0) {
            client.send("GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            if (expect(client, "HTTP/1.1 200 OK", "Hello, \"/last\"") && !client.endsWithin(5s))
                fail("no close after Connection: close");
        }
    }

    void hostile() {
        ++counters_.hostile;
        struct Case {
            std::string request;
            std::string stream; // the exact stream until the server closes; empty: a framed close
        };
        static const Case cases[] = {
            {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcde",
             rejection("400 Bad Request")},
            {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
             "HTTP/1.1 501 Not Implemented" + kRejectionFields + "Unsupported transfer encoding"},
            {"GET / HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"s, rejection("400 Bad Request: invalid header value")},
            {"GET / HTTP/1.1\r\nHost: x\r\nHost : y\r\n\r\n", rejection("400 Bad Request: invalid header name")},
            {"GET / HTTP/1.1\r\n\r\n", rejection("400 Bad Request: missing required Host header")},
            {"GET / HTTP/9.9\r\nHost: x\r\n\r\n", rejection("400 Bad Request: unsupported protocol version")},
            {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", rejection("400 Bad Request")},
            {"GET http://[::1/x HTTP/1.1\r\nHost: x\r\n\r\n", rejection("400 Bad Request")},
            {"GET / HTTP/1.1\r\n Host: x\r\n\r\n", rejection("400 Bad Request")},
            {"GET / HTTP/4294967297.1\r\nHost: x\r\n\r\n", rejection("400 Bad Request")},
            {"POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nG"
             "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
             ""},
            // A chunk size beyond 64 bits, then more data than the server reads for a body on its own.
            {"POST /s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000003\r\nabc\r\n0\r\n\r\n"
             "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n" +
                 std::string(262145, 'p'),
             ""},
            {"GET /s HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n", ""},
        };
        RawClient client = open();
        if (!client.connected())
            return;
        if (pick(100) == 0) { // a header block beyond the budget
            std::jthread sender([&] { client.send("GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(1100000, 'a')); });
            auto stream = client.readToEnd(10s);
            client.shutdownWrite();
            if (stream != rejection("431 Request Header Fields Too Large"))
                fail("wrong 431");
            else
                ++counters_.requests;
            return;
        }
        const Case &c = cases[pick(static_cast<int>(std::size(cases)))];
        client.send(c.request);
        if (!c.stream.empty()) {
            if (client.readToEnd(10s) != c.stream)
                fail("wrong rejection");
            else
                ++counters_.requests;
            return;
        }
        auto reply = client.readReply(false, 10s);
        if (!reply || reply->field("Connection") != "close" || client.readToEnd(10s) != "")
            fail("no closing reply to a smuggling attempt");
        else
            ++counters_.requests;
    }

    void aborted() {
        ++counters_.aborted;
        int kind = pick(6);
        bool huge = kind == 4 && pick(20) == 0;
        RawClient client = open(kind == 4 ? 4096 : 0);
        if (!client.connected())
            return;
        switch (kind) {
        case 0: // reset at once
            break;
        case 1: // reset inside the request line
            client.send("GET /partial HTTP/1.1\r\nHo");
            break;
        case 2: // the reply is never read; the close carries unread bytes, a reset
            client.send("GET /unread HTTP/1.1\r\nHost: x\r\n\r\n");
            std::this_thread::sleep_for(1ms);
            return;
        case 3: // reset in the middle of a declared body
            client.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'b'));
            break;
        case 4: // reset while a long reply is on its way
            if (!client.send(huge ? kHugeRequest : kMidRequest) || !client.awaitData(10s))
                fail("no start of a long reply");
            break;
        default: // half a request, then the end of the stream
            client.send("GET /half HTTP/1.1\r\nHost: x\r\n");
            client.shutdownWrite();
            if (client.readToEnd(10s) != rejection("400 Bad Request"))
                fail("no 400 for a request cut short");
            return;
        }
        client.reset();
    }

    Counters &counters_;
    std::mt19937 random_;
};

int soak(Server &server, int seconds, int threads) {
    Counters counters;
    long startRss = statusKb(server.pid, "VmRSS");
    std::size_t startFds = server.descriptors();
    std::atomic<long> peakRss{startRss};
    std::atomic<bool> stop{false};
    std::printf("soak: %d s, %d client threads, greeter pid %d, VmRSS at start %ld kB\n", seconds, threads,
                static_cast<int>(server.pid), startRss);

    auto start = Clock::now();
    auto deadline = start + std::chrono::seconds(seconds);
    // Buffers grow to the largest replies in the first seconds; growth after that would be per
    // connection served.
    auto warmedUp = start + std::min<std::chrono::seconds>(20s, std::chrono::seconds(seconds / 4));
    long warmRss = -1, warmConnections = 0;
    std::jthread monitor([&] {
        auto nextReport = start + 10s;
        while (!stop) {
            long rss = statusKb(server.pid, "VmRSS");
            if (rss > peakRss)
                peakRss = rss;
            if (warmRss < 0 && Clock::now() >= warmedUp) {
                warmRss = rss;
                warmConnections = counters.connections;
            }
            if (Clock::now() >= nextReport) {
                nextReport += 10s;
                std::printf("soak: %4lld s: %ld requests, %ld connections, %ld errors, VmRSS %ld kB\n",
                            static_cast<long long>(
                                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()),
                            counters.requests.load(), counters.connections.load(), counters.errors.load(), rss);
                std::fflush(stdout);
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    {
        std::vector<std::jthread> clients;
        for (int t = 0; t < threads; ++t)
            clients.emplace_back([&, t] {
                Traffic traffic(counters, 12345u + static_cast<unsigned>(t));
                while (Clock::now() < deadline && server.running())
                    traffic.oneConnection();
            });
    }
    stop = true;
    monitor.join();
    bool alive = server.running();
    if (!alive)
        ++counters.errors;

    // After the clients: wait for the server to close what they left, then settle.
    for (auto until = Clock::now() + 10s; alive && Clock::now() < until && server.descriptors() > startFds;)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(2s);
    long endRss = statusKb(server.pid, "VmRSS");
    long hwm = statusKb(server.pid, "VmHWM");
    std::size_t errLines = server.errLines();
    long laterConnections = counters.connections - warmConnections;
    double perConnection = warmRss >= 0 && laterConnections > 0
                               ? static_cast<double>(endRss - warmRss) * 1024.0 / static_cast<double>(laterConnections)
                               : 0.0;
    std::printf("soak: done after %d s: server %s\n", seconds, alive ? "running" : "GONE");
    std::printf("soak: requests answered %ld, connections %ld (good %ld, hostile %ld, aborted %ld), errors %ld\n",
                counters.requests.load(), counters.connections.load(), counters.good.load(), counters.hostile.load(),
                counters.aborted.load(), counters.errors.load());
    std::printf("soak: VmRSS start %ld kB, peak %ld kB (VmHWM %ld kB), after the clients %ld kB\n", startRss,
                peakRss.load(), hwm, endRss);
    std::printf("soak: VmRSS %ld kB after the warm-up (%ld connections), %ld kB at the end: %+.2f bytes per "
                "connection since\n",
                warmRss, warmConnections, endRss, perConnection);
    std::printf("soak: descriptors %zu at start, %zu at the end; %zu lines on the server's standard error\n", startFds,
                server.descriptors(), errLines);
    return counters.errors == 0 && alive ? 0 : 1;
}

// The memory a burst of request bodies costs: all are sent at once, none is kept.
int bodies(Server &server) {
    constexpr int kConnections = 100;
    constexpr std::size_t kBody = 200000;
    long startHwm = statusKb(server.pid, "VmHWM");
    long startRss = statusKb(server.pid, "VmRSS");
    std::string request = "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" +
                          std::string(kBody, 'b');
    std::atomic<int> answered{0};
    std::latch connected(kConnections), release(1), done(kConnections);
    {
        std::vector<std::jthread> clients;
        for (int i = 0; i < kConnections; ++i)
            clients.emplace_back([&] {
                RawClient client = RawClient::connect("127.0.0.1", 8080);
                connected.count_down();
                release.wait();
                auto reply = client.connected() && client.send(request) ? client.readReply(false, 30s) : std::nullopt;
                if (reply && reply->body == "Hello, \"/b\"")
                    ++answered;
                done.arrive_and_wait(); // every connection stays open until all are answered
            });
        connected.wait();
        release.count_down();
    }
    long hwm = statusKb(server.pid, "VmHWM");
    std::printf("bodies: %d connections each sent a %zu-byte body at once (%zu bytes in all); %d answered\n",
                kConnections, kBody, kConnections * kBody, answered.load());
    std::printf("bodies: server VmHWM %ld kB before, %ld kB after (VmRSS before %ld kB): peak growth %ld kB, "
                "%.1f%% of the bodies' size\n",
                startHwm, hwm, startRss, hwm - startHwm,
                100.0 * static_cast<double>(hwm - startHwm) * 1024.0 / static_cast<double>(kConnections * kBody));
    return answered == kConnections ? 0 : 1;
}

// One connection pipelines 64 requests for 4 MB greetings in one go and reads as fast as it can,
// while four others on the same worker send one small request at a time. Prints how long the
// small requests waited: the heavy connection must give way to them between its requests.
int fairness(Server &server) {
    constexpr int kHeavyRequests = 64;
    constexpr int kProbes = 4;
    const std::string request = "GET /" + std::string(1048000, '\xff') + " HTTP/1.1\r\nHost: x\r\n\r\n";
    std::atomic<bool> heavyDone{false};
    std::atomic<int> heavyReplies{0};
    Clock::time_point heavyStart, heavyEnd;

    int heavy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8080);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (heavy < 0 || ::connect(heavy, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "fairness: cannot connect\n");
        return 1;
    }
    std::jthread sender([&] {
        for (int i = 0; i < kHeavyRequests; ++i)
            for (std::size_t sent = 0; sent < request.size();) {
                ssize_t n = ::send(heavy, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                sent += static_cast<std::size_t>(n);
            }
    });
    std::jthread reader([&] {
        // Each chunked reply ends with the last chunk; a greeting never holds a CR.
        const std::string end = "\r\n0\r\n\r\n";
        std::vector<char> buffer(1 << 20);
        std::string tail;
        heavyStart = Clock::now();
        pollfd wait{heavy, POLLIN, 0};
        while (heavyReplies < kHeavyRequests && Clock::now() < heavyStart + 120s) {
            if (::poll(&wait, 1, 1000) <= 0)
                continue;
            ssize_t n = ::recv(heavy, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            tail.append(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 4096));
            if (static_cast<std::size_t>(n) > 4096) {
                tail.assign(buffer.data() + n - 4096, 4096);
                // A reply end among the bytes not kept is impossible: one reply is 4 MB.
            }
            for (std::size_t at; (at = tail.find(end)) != std::string::npos;) {
                ++heavyReplies;
                tail.erase(0, at + end.size());
            }
            if (tail.size() > end.size())
                tail.erase(0, tail.size() - end.size());
        }
        heavyEnd = Clock::now();
        heavyDone = true;
    });

    std::mutex lock;
    std::vector<double> waits; // ms
    std::atomic<int> probeErrors{0};
    {
        std::vector<std::jthread> probes;
        for (int p = 0; p < kProbes; ++p)
            probes.emplace_back([&, p] {
                RawClient client = RawClient::connect("127.0.0.1", 8080);
                const std::string path = "/small" + std::to_string(p);
                while (!heavyDone) {
                    auto sent = Clock::now();
                    if (!client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) {
                        ++probeErrors;
                        return;
                    }
                    auto reply = client.readReply(false, 30s);
                    double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
                    if (!reply || reply->body != "Hello, \"" + path + "\"") {
                        ++probeErrors;
                        return;
                    }
                    {
                        std::lock_guard guard(lock);
                        waits.push_back(ms);
                    }
                    std::this_thread::sleep_for(2ms);
                }
            });
    }
    ::close(heavy);
    std::sort(waits.begin(), waits.end());
    const auto at = [&](double q) {
        return waits.empty() ? 0.0 : waits[static_cast<std::size_t>(q * (waits.size() - 1))];
    };
    double heavySeconds = std::chrono::duration<double>(heavyEnd - heavyStart).count();
    std::printf("fairness: one worker; a connection pipelined %d requests for 4 MB greetings: %d replies in %.2f s\n",
                kHeavyRequests, heavyReplies.load(), heavySeconds);
    std::printf("fairness: %d connections beside it, one small request at a time: %zu answered, %d errors\n", kProbes,
                waits.size(), probeErrors.load());
    std::printf("fairness: small-request latency p50 %.2f ms, p99 %.2f ms, worst %.2f ms\n", at(0.5), at(0.99),
                waits.empty() ? 0.0 : waits.back());
    return heavyReplies == kHeavyRequests && probeErrors == 0 && !waits.empty() && server.running() ? 0 : 1;
}

// Bytes held by the kernel for the TCP sockets of this namespace: send queues of the server's
// sockets (local port 8080) and receive queues of the clients', from /proc/net/tcp and tcp6.
long kernelQueuedBytes() {
    long total = 0;
    for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(path);
        std::string line;
        std::getline(table, line); // the heading
        while (std::getline(table, line)) {
            char local[128], remote[128];
            unsigned state = 0;
            unsigned long tx = 0, rx = 0;
            if (std::sscanf(line.c_str(), "%*d: %127s %127s %x %lx:%lx", local, remote, &state, &tx, &rx) != 5)
                continue;
            bool server = std::string_view(local).ends_with(":1F90");
            total += static_cast<long>(server ? tx : rx);
        }
    }
    return total;
}

// The server's VmRSS once it stops changing (every greeting built, the sockets full).
long settledRss(const Server &server) {
    long rss = statusKb(server.pid, "VmRSS"), previous = -1;
    for (auto until = Clock::now() + 60s; Clock::now() < until && rss != previous;) {
        std::this_thread::sleep_for(1s);
        previous = rss;
        rss = statusKb(server.pid, "VmRSS");
    }
    return rss;
}

// Sets a TCP memory setting of this network namespace ("4096 16384 262144"); false if it cannot.
bool setTcpMemory(const char *name, const char *value) {
    std::ofstream file(std::string("/proc/sys/net/ipv4/") + name);
    file << value;
    file.flush();
    return file.good();
}

// 200 clients each send one request for a 4 MB greeting and do not read: first as they come,
// then with socket buffers of 64 KiB (the namespace's tcp_rmem and tcp_wmem), which leave most of
// each greeting to the server, and then those read 2 MB each. Prints the server's memory per
// connection against the bytes of the greetings that it has not yet sent.
int unread(Server &server) {
    constexpr int kClients = 200;
    constexpr long kGreetingBytes = 9 + 4L * 1048000; // every 0xFF is written as \xff
    const std::string request = "GET /" + std::string(1048000, '\xff') + " HTTP/1.1\r\nHost: x\r\n\r\n";
    const long startRss = statusKb(server.pid, "VmRSS");
    const long startQueued = kernelQueuedBytes();
    const auto report = [&](const char *what, long sentPerClient) {
        long rss = settledRss(server);
        long queued = kernelQueuedBytes() - startQueued;
        long unsent = static_cast<long>(kClients) * (kGreetingBytes - sentPerClient) - queued;
        double perConnection = static_cast<double>(rss - startRss) * 1024.0 / kClients;
        double unsentPerConnection = static_cast<double>(unsent) / kClients;
        std::printf("unread: %s: server VmRSS %ld kB (%ld kB at start): %.0f bytes per connection; %.0f bytes "
                    "of its greeting not yet sent; beyond those %.1f KiB\n",
                    what, rss, startRss, perConnection, unsentPerConnection,
                    (perConnection - unsentPerConnection) / 1024.0);
    };
    std::printf("unread: %d clients, one request each for a %ld-byte greeting\n", kClients, kGreetingBytes);
    for (bool small : {false, true}) {
        if (small && !(setTcpMemory("tcp_wmem", "4096 16384 65536") && setTcpMemory("tcp_rmem", "4096 16384 65536"))) {
            std::printf("unread: cannot set tcp_wmem and tcp_rmem in this namespace; small buffers not tried\n");
            break;
        }
        std::vector<RawClient> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(RawClient::connect("127.0.0.1", 8080));
            if (!clients.back().send(request)) {
                std::fprintf(stderr, "unread: send %d failed\n", i);
                return 1;
            }
        }
        report(small ? "64 KiB socket buffers, nothing read" : "default socket buffers, nothing read", 0);
        if (!small)
            continue;
        constexpr long kRead = 2 * 1024 * 1024;
        std::vector<char> sink(1 << 16);
        for (RawClient &client : clients)
            for (long got = 0; got < kRead;) {
                ssize_t n = ::recv(client.fd(), sink.data(), std::min<std::size_t>(sink.size(), kRead - got), 0);
                if (n <= 0)
                    return 1;
                got += n;
            }
        report("64 KiB socket buffers, 2 MB read", kRead);
    } // the clients close; the server lets go of their connections
    std::this_thread::sleep_for(2s);
    return server.running() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    const char *binary = nullptr;
    int seconds = 180, threads = 8;
    bool bodiesMode = false, fairnessMode = false, unreadMode = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--greeter" && i + 1 < argc)
            binary = argv[++i];
        else if (arg == "--duration" && i + 1 < argc)
            seconds = std::atoi(argv[++i]);
        else if (arg == "--threads" && i + 1 < argc)
            threads = std::atoi(argv[++i]);
        else if (arg == "--bodies")
            bodiesMode = true;
        else if (arg == "--fairness")
            fairnessMode = true;
        else if (arg == "--unread")
            unreadMode = true;
        else {
            std::fprintf(stderr, "usage: soak --greeter PATH [--duration SECONDS] [--threads N] | --bodies | "
                                 "--fairness | --unread\n");
            return 2;
        }
    }
    if (!binary || seconds < 1 || seconds > 3600 || threads < 1 || threads > 256) {
        std::fprintf(stderr, "soak: need --greeter; duration 1 to 3600 s, 1 to 256 threads\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    bringLoopbackUp();
    Server server;
    if (!server.start(binary, fairnessMode ? sched_getcpu() : -1)) {
        std::fprintf(stderr, "soak: %s does not serve 127.0.0.1:8080 (is the port taken?)\n", binary);
        return 1;
    }
    std::this_thread::sleep_for(200ms); // the start-up probe is closed
    if (fairnessMode)
        return fairness(server);
    if (unreadMode)
        return unread(server);
    return bodiesMode ? bodies(server) : soak(server, seconds, threads);
}
