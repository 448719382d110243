// The real binaries on port 8080 in a private network namespace: start-up, the fatal path,
// signals, the accept loop's retries, the listen backlog and the socket options.
#include "support/greeter_process.h"
#include "support/raw_client.h"

#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <regex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace greeter::testing {
namespace {

// Each test body runs once for every value of greeterBinaries(), which it hands to GreeterProcess
// through GetParam(). The tests share port 8080, so a process or a held socket has to be gone
// before the next test starts its own.
class Startup : public ::testing::TestWithParam<std::string> {
protected:
    // A skip raised in SetUp keeps GoogleTest from running the test body, so nothing below binds
    // port 8080 or writes to /proc/sys unless the private network namespace is there.
    void SetUp() override {
        if (std::string reason = netnsUnavailableReason(); !reason.empty())
            GTEST_SKIP() << reason;
    }
};

// Splits at each newline and drops it. "a\nb" and "a\nb\n" both give {"a", "b"}, and "" gives no
// lines, so a caller that cares about the final newline has to check the text itself. Empty lines
// in the middle are kept.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size())
        out.push_back(text.substr(start));
    return out;
}

// What `ss` shows of the listening sockets on port 8080 (empty when it cannot run).
std::string listenersOn8080() {
    // Numeric output (-n) matters: the callers look for the literal address and for the queue
    // columns. -H drops the header and -l keeps listening sockets only.
    FILE *ss = ::popen("ss -Hltn 'sport = :8080'", "r");
    if (ss == nullptr)
        return {};
    char buffer[512] = {};
    // fread goes on until the buffer is full or the command ends, so one call is enough; output
    // past 511 bytes would be cut off.
    std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, ss);
    ::pclose(ss);
    return std::string(buffer, n);
}

// A listening socket on port 8080 for every address, held by the test (IPv4 where IPv6 is off).
int holdPort8080() {
    // Where IPv6 sockets cannot be created fd is -1, each call on it fails, and control falls
    // through to the IPv4 attempt below. On success the caller owns the descriptor and closes it.
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    // With IPV6_V6ONLY off the IPv6 socket claims the port for IPv4 as well, so a server finds it
    // taken in either family.
    int off = 0, on = 1; // SO_REUSEADDR: earlier tests' connections may linger in TIME_WAIT
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(8080);
    a.sin6_addr = in6addr_any;
    // Listening is needed as well as binding: Linux lets two SO_REUSEADDR sockets share a port
    // while neither of them listens, and then the server's bind would succeed.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0)
        return fd;
    ::close(fd);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The zeroed address is INADDR_ANY, so sin_addr needs no assignment.
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(8080);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&b), sizeof b) == 0 && ::listen(fd, 16) == 0)
        return fd;
    ::close(fd);
    return -1;
}

// The test's own listener stays open until the process has ended; closed earlier, it could free
// the port in time for the server's bind. The start-up wait is off because this server never gets
// to serve.
TEST_P(Startup, PortTakenGivesOneFatalLineAndStatus1) {
    int held = holdPort8080();
    ASSERT_GE(held, 0);
    GreeterProcess greeter(GetParam(), {.environment = {"TZ=UTC"}, .waitForPort = false});
    std::optional<int> status = greeter.wait(std::chrono::seconds(5));
    ::close(held);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    std::string err = greeter.readStderr();
    std::vector<std::string> errLines = lines(err);
    ASSERT_EQ(errLines.size(), 1u) << err;
    // Checked on the raw text, because lines() gives the same result with or without the last
    // newline.
    EXPECT_TRUE(err.ends_with("\n"));
    EXPECT_TRUE(std::regex_match(errLines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                                         R"(listen tcp :8080: bind: address already in use)")))
        << errLines[0];
    EXPECT_EQ(greeter.readStdout(), "");

    // TZ=UTC: the timestamp is the current UTC time.
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char day[16];
    // The comparison stops at the hour: ten characters of date, a space and two digits make 13,
    // which fit in day with the terminator. Minutes and seconds may pass between the server's line
    // and this clock reading.
    std::strftime(day, sizeof day, "%Y/%m/%d %H", &utc);
    EXPECT_EQ(errLines[0].substr(0, 13), day);
}

// Too few descriptors to set up serving: each failure reads like the other opening failures,
// with the requested address, the failing call and the error text, then status 1.
TEST_P(Startup, TooFewDescriptorsToSetUpServingIsAnOpeningFailure) {
    // A limit of n allows descriptors 0 to n-1. With 4, the standard streams and the listening
    // socket use up 0 to 3 and the first epoll instance fails. With 5, the first reactor's
    // instance still fits and the second one's fails, which is why that case needs two CPUs.
    struct Case {
        long openFileLimit;
        int cpus; // reactors: one epoll instance each
        const char *message;
    } cases[] = {
        {4, 1, "listen tcp :8080: epoll_create1: too many open files"},
        {5, 2, "listen tcp :8080: epoll_create1: too many open files"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.openFileLimit) + " descriptors, " + std::to_string(c.cpus) + " CPUs");
        std::vector<int> cpus;
        // Takes the lowest CPU numbers below hardware_concurrency(). That function may return 0,
        // which leaves the list empty and skips the test rather than starting a process with the
        // wrong number of reactors.
        for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<int>(cpus.size()) < c.cpus; ++cpu)
            if (cpu < static_cast<int>(std::thread::hardware_concurrency()))
                cpus.push_back(cpu);
        if (static_cast<int>(cpus.size()) < c.cpus)
            GTEST_SKIP() << "needs " << c.cpus << " CPUs";
        GreeterProcess greeter(GetParam(), {.openFileLimit = c.openFileLimit, .waitForPort = false, .cpus = cpus});
        std::optional<int> status = greeter.wait(std::chrono::seconds(5));
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
        std::vector<std::string> errLines = lines(greeter.readStderr());
        ASSERT_EQ(errLines.size(), 1u) << greeter.readStderr();
        EXPECT_TRUE(std::regex_match(errLines[0],
                                     std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + std::string(c.message))))
            << errLines[0];
    }
}

// An IPv4 client reaches an IPv6 wildcard socket only when IPV6_V6ONLY is off, so the pair of
// hosts checks that option too. The result of send is not looked at: a failed one shows up as a
// missing reply.
TEST_P(Startup, ServesIPv4AndIPv6OnTheOneSocket) {
    GreeterProcess greeter(GetParam());
    ASSERT_TRUE(greeter.started());
    for (const char *host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        RawClient client = RawClient::connect(host, 8080);
        ASSERT_TRUE(client.connected());
        client.send("GET /world HTTP/1.1\r\nHost: x\r\n\r\n");
        auto reply = client.readReply();
        ASSERT_TRUE(reply) << client.rawSoFar();
        EXPECT_EQ(reply->body, "Hello, \"/world\"");
    }
    EXPECT_EQ(greeter.readStdout(), "");
    EXPECT_EQ(greeter.readStderr(), "");
}

// The inner scope ends the first process before the second starts. Three of its connections are
// then still in TIME_WAIT on port 8080, and a bind without SO_REUSEADDR would fail with "address
// already in use".
TEST_P(Startup, RestartsWhileEarlierConnectionsLingerInTimeWait) {
    {
        GreeterProcess first(GetParam());
        ASSERT_TRUE(first.started());
        for (int i = 0; i < 3; ++i) {
            RawClient client = RawClient::connect("127.0.0.1", 8080);
            client.send("GET / HTTP/1.0\r\n\r\n");
            ASSERT_TRUE(client.readToEnd()); // the server closes first: its side enters TIME_WAIT
        }
    }
    GreeterProcess second(GetParam());
    EXPECT_TRUE(second.started()) << second.readStderr();
}

TEST_P(Startup, SigtermEndsAtOnceAndSilently) {
    GreeterProcess greeter(GetParam());
    ASSERT_TRUE(greeter.started());
    RawClient open = RawClient::connect("127.0.0.1", 8080);
    open.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    // Reading the reply first makes sure the server holds an accepted, idle connection when the
    // signal arrives, so the test also covers ending without waiting for clients.
    ASSERT_TRUE(open.readReply());
    greeter.signal(SIGTERM);
    std::optional<int> status = greeter.wait(std::chrono::seconds(2));
    ASSERT_TRUE(status.has_value());
    // Death by the signal itself is required; a handler that exits, even with status 0, would fail
    // here.
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    EXPECT_EQ(greeter.readStderr(), "");
    EXPECT_EQ(greeter.readStdout(), "");
    // The kernel closes a dead process's sockets, so the client has to see the end of its
    // connection.
    EXPECT_TRUE(open.endsWithin(std::chrono::seconds(2)));
}

TEST_P(Startup, AcceptRetriesOnEmfileWithDoublingDelay) {
    // One reactor (one CPU) keeps the descriptor count small and known: the limit then leaves
    // room for a handful of connections, and the rest wait in the backlog while accept fails.
    cpu_set_t one;
    CPU_ZERO(&one);
    // The CPU the test is running on is bound to be in its allowed set, so the narrowed mask is
    // valid.
    CPU_SET(sched_getcpu(), &one);
    cpu_set_t saved;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    // A child inherits the affinity mask of the thread that creates it, so the mask is narrowed
    // just around the constructor. It is restored before the next assertion, because a failure
    // there returns and would leave later tests on one CPU.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    GreeterProcess greeter(GetParam(), {.openFileLimit = 12});
    ::sched_setaffinity(0, sizeof saved, &saved);
    ASSERT_TRUE(greeter.started()) << greeter.readStderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the start-up probe's socket is closed

    std::vector<RawClient> clients;
    // All twelve connects succeed although the server cannot accept them all: its limit of 12 also
    // covers the listening socket and the epoll instance, and the kernel completes handshakes for
    // connections still in the backlog.
    for (int i = 0; i < 12; ++i) {
        clients.push_back(RawClient::connect("127.0.0.1", 8080));
        ASSERT_TRUE(clients.back().connected());
    }
    // The failures fall at 0, 5, 15, 35, 75, 155, 315, 635, 1275 and 2275 ms, so the tenth line is
    // due after about 2.3 s and the sleep leaves over a second to spare.
    std::this_thread::sleep_for(std::chrono::milliseconds(3400)); // 1275 ms of doubling, then 1 s steps
    std::vector<std::string> first = lines(greeter.readStderr());
    ASSERT_GE(first.size(), 10u);
    // The optional m lets one group capture both "640ms" and "1s".
    std::regex retry(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: accept tcp \[::\]:8080: )"
                     R"(accept4: too many open files; retrying in (\d+m?s))");
    std::vector<std::string> delays;
    for (const std::string &line : first) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, retry)) << line;
        delays.push_back(m[1]);
    }
    // Each delay is twice the one before, capped at one second: 640 ms doubled would be 1280 ms.
    std::vector<std::string> expected = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
    EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 10), expected);

    // Free descriptors: the waiting connections are accepted and served; the delay starts again.
    clients.erase(clients.begin(), clients.begin() + 3);
    // Connections are accepted in the order they arrived, so the three just dropped were among
    // those the server held, and closing them frees descriptors there. The sleep is longer than
    // the longest delay of 1 s, so at least one retry falls within it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::size_t seen = first.size();
    // Four new connections against three freed descriptors: the limit is reached again however
    // many were still waiting.
    RawClient extra[4] = {RawClient::connect("127.0.0.1", 8080), RawClient::connect("127.0.0.1", 8080),
                          RawClient::connect("127.0.0.1", 8080), RawClient::connect("127.0.0.1", 8080)};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> later = lines(greeter.readStderr());
    ASSERT_GT(later.size(), seen + 1);
    bool restarted = false;
    // Looks only at lines added since the first reading, as the earlier ones already contain a 5ms
    // delay. A new one shows that a successful accept reset the delay instead of leaving it at 1
    // s.
    for (std::size_t i = seen; i < later.size(); ++i)
        restarted = restarted || later[i].ends_with("retrying in 5ms");
    EXPECT_TRUE(restarted);
}

// The soft and hard "Max open files" limits of a process, from /proc/<pid>/limits (-1 when absent).
std::pair<long, long> openFileLimits(pid_t pid) {
    // The pattern wants digits in both columns, so a limit shown as "unlimited" also gives -1 for
    // both.
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_match(line, m, std::regex(R"(Max open files\s+(\d+)\s+(\d+)\s+files\s*)")))
            return {std::stol(m[1]), std::stol(m[2])};
    return {-1, -1};
}

TEST_P(Startup, SoftDescriptorLimitIsRaisedToTheHardLimit) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    constexpr int kConnections = 200;
    // Demands a hard limit of at least 464, twice the connections plus 64 for everything else.
    if (own.rlim_max < 2 * kConnections + 64)
        GTEST_SKIP() << "the hard descriptor limit " << own.rlim_max << " leaves no room for the test";
    const long hard = static_cast<long>(own.rlim_max);

    {
        // Started with a soft limit of 64: it holds 200 connections at once and answers on each of
        // them, with no accept retries.
        GreeterProcess greeter(GetParam(), {.softFileLimit = 64});
        ASSERT_TRUE(greeter.started()) << greeter.readStderr();
        EXPECT_EQ(openFileLimits(greeter.pid()), std::make_pair(hard, hard));
        std::vector<RawClient> clients;
        // All connections are opened before the first request is sent, so the server has to hold
        // them together. Served one at a time they would fit under the soft limit of 64 and prove
        // nothing.
        for (int i = 0; i < kConnections; ++i) {
            clients.push_back(RawClient::connect("127.0.0.1", 8080));
            ASSERT_TRUE(clients.back().connected()) << i;
        }
        for (int i = 0; i < kConnections; ++i) {
            SCOPED_TRACE(i);
            // A different path on each connection ties the reply to the connection it was asked
            // on.
            ASSERT_TRUE(clients[i].send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
            auto reply = clients[i].readReply(false, std::chrono::seconds(2));
            ASSERT_TRUE(reply) << clients[i].rawSoFar();
            EXPECT_EQ(reply->body, "Hello, \"/" + std::to_string(i) + "\"");
        }
        EXPECT_EQ(greeter.readStderr(), "");
    }

    // Soft and hard limits already equal (what the unit's LimitNOFILE= gives): they stay.
    GreeterProcess equal(GetParam(), {.openFileLimit = 300});
    ASSERT_TRUE(equal.started()) << equal.readStderr();
    EXPECT_EQ(openFileLimits(equal.pid()), std::make_pair(300L, 300L));
}

// accept4 made to fail with one error every time (a seccomp filter in the server): ENFILE and
// other errors outside the transient ones end serving with one line and status 1; EINTR,
// ETIMEDOUT and the errors of the one queued connection (a firewall's EPERM, a network's EPROTO
// and the like) give retry lines with the doubling delay while the process keeps running.
TEST_P(Startup, AcceptFailuresEndServingOrAreRetriedByKind) {
    if (!acceptErrorsInjectable())
        GTEST_SKIP() << "accept4 failures are injected with a seccomp filter for x86-64 only";
    // text goes into the regular expressions below unescaped, which works because it holds only
    // letters and spaces; a new case with other characters needs escaping.
    struct Case {
        const char *name;
        int error;
        const char *text;
        bool fatal;
    } cases[] = {
        {"ENFILE", ENFILE, "too many open files in system", true},
        {"ENOBUFS", ENOBUFS, "no buffer space available", true},
        {"ENOMEM", ENOMEM, "cannot allocate memory", true},
        {"EINTR", EINTR, "interrupted system call", false},
        {"ETIMEDOUT", ETIMEDOUT, "connection timed out", false},
        {"EPERM", EPERM, "operation not permitted", false},
        {"EPROTO", EPROTO, "protocol error", false},
        {"ENETUNREACH", ENETUNREACH, "network is unreachable", false},
        {"EHOSTUNREACH", EHOSTUNREACH, "no route to host", false},
    };
    const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
    const std::string error = R"(accept tcp \[::\]:8080: accept4: )";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // No client connects: the injected error comes back from the accept4 call itself, with or
        // without a queued connection.
        GreeterProcess greeter(GetParam(), {.waitForPort = false, .acceptError = c.error});
        if (c.fatal) {
            std::optional<int> status = greeter.wait(std::chrono::seconds(5));
            ASSERT_TRUE(status.has_value()) << "still running";
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
            std::vector<std::string> errLines = lines(greeter.readStderr());
            ASSERT_EQ(errLines.size(), 1u);
            EXPECT_TRUE(std::regex_match(errLines[0], std::regex(stamp + error + c.text))) << errLines[0];
            EXPECT_EQ(greeter.readStdout(), "");
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400)); // 5+10+20+40+80+160 ms of delays
        // A wait of zero only polls, so no status means the process is still running.
        EXPECT_FALSE(greeter.wait(std::chrono::milliseconds(0)).has_value()) << "the process ended";
        std::vector<std::string> errLines = lines(greeter.readStderr());
        // The fourth line is due after 5+10+20 = 35 ms. Checking just four of those that fit into
        // 400 ms leaves room for a slow machine.
        ASSERT_GE(errLines.size(), 4u);
        const char *delays[] = {"5ms", "10ms", "20ms", "40ms"};
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(std::regex_match(errLines[i], std::regex(stamp + "http: Accept error: " + error + c.text +
                                                                 "; retrying in " + delays[i])))
                << errLines[i];
    }
}

TEST_P(Startup, BacklogFollowsSomaxconn) {
    // The kernel caps a listener's backlog at somaxconn, so 65535 for 70000 and 128 for 16777215
    // can only come from the value the server passes to listen.
    struct Case {
        const char *somaxconn;
        int backlog;
    } cases[] = {{"4096", 4096}, {"70000", 65535}, {"16777215", 128}, {"300", 300}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.somaxconn);
        { std::ofstream("/proc/sys/net/core/somaxconn") << c.somaxconn; }
        // A failed write through ofstream raises no error, so the value is read back. The block
        // above closes the stream first, which flushes it, and the process starts only afterwards
        // because the limit applies when listen is called.
        std::ifstream check("/proc/sys/net/core/somaxconn");
        std::string now;
        check >> now;
        if (now != c.somaxconn)
            GTEST_SKIP() << "cannot write somaxconn in this namespace";
        GreeterProcess greeter(GetParam());
        ASSERT_TRUE(greeter.started());
        // The kernel reports a listener's backlog as the send-queue size of its diagnostic entry.
        std::string out = listenersOn8080();
        std::smatch m;
        // After the state, ss prints the receive queue and then the send queue; the group captures
        // the second number.
        ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(LISTEN\s+\d+\s+(\d+))"))) << out;
        EXPECT_EQ(std::stoi(m[1]), c.backlog);
    }
}

// The accepted socket of the server, borrowed through a pidfd.
int serverConnectionSocket(pid_t pid) {
    // Borrowing yields a new descriptor in the test for the very same socket, so options read from
    // it are the server's. The caller closes it; -1 means that nothing could be borrowed.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return -1;
    int found = -1;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = ::opendir(dir.c_str());
    // When opendir failed the condition is null at once and the loop is skipped.
    while (dirent *e = d ? ::readdir(d) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::atoi(e->d_name), 0));
        if (fd < 0)
            continue;
        // listening starts at 1 so that nothing counts as a connection until getsockopt says so.
        // Files, pipes and epoll instances drop out because the call fails on anything but a
        // socket.
        int listening = 1, type = 0;
        socklen_t len = sizeof listening;
        bool isSocket = ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0;
        // getsockopt writes the result's size back into len, so it is set again before each call.
        len = sizeof type;
        isSocket = isSocket && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
        // Leaves the loop with the descriptor open for the caller; every other borrowed one is
        // closed at the end of its turn.
        if (isSocket && listening == 0) {
            found = fd;
            break;
        }
        ::close(fd);
    }
    if (d)
        ::closedir(d);
    ::close(pidfd);
    return found;
}

TEST_P(Startup, AcceptedConnectionsHaveNoDelayAndKeepAlive15s) {
    GreeterProcess greeter(GetParam());
    ASSERT_TRUE(greeter.started());
    RawClient client = RawClient::connect("127.0.0.1", 8080);
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // With the reply in hand the connection has been accepted, so its socket is among the
    // process's descriptors.
    ASSERT_TRUE(client.readReply());
    int fd = serverConnectionSocket(greeter.pid());
    if (fd < 0)
        GTEST_SKIP() << "cannot borrow the server's socket (pidfd_getfd needs privilege)";
    // A failed getsockopt leaves -1, which matches none of the expected values.
    auto option = [&](int level, int name) {
        int value = -1;
        socklen_t len = sizeof value;
        ::getsockopt(fd, level, name, &value, &len);
        return value;
    };
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    // Both values are in seconds: the first probe goes out after 15 s of silence, further ones 15
    // s apart.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
    ::close(fd);
}

TEST_P(Startup, WithoutIPv6TheSocketIsIPv4) {
    // This namespace is the test's own: turning IPv6 off here touches nothing else.
    auto setIPv6Off = [](const char *value) {
        std::ofstream("/proc/sys/net/ipv6/conf/all/disable_ipv6") << value;
        std::ofstream("/proc/sys/net/ipv6/conf/lo/disable_ipv6") << value;
    };
    setIPv6Off("1");
    // The destructor turns IPv6 back on however the test is left, including the early return of a
    // failed ASSERT. Being declared before greeter, it runs after that process has been destroyed.
    struct Restore {
        decltype(setIPv6Off) &set;
        ~Restore() { set("0"); }
    } restore{setIPv6Off};
    GreeterProcess greeter(GetParam());
    ASSERT_TRUE(greeter.started()) << greeter.readStderr();
    std::string out = listenersOn8080();
    EXPECT_NE(out.find("0.0.0.0:8080"), std::string::npos) << out;
    RawClient client = RawClient::connect("127.0.0.1", 8080);
    client.send("GET /v4 HTTP/1.1\r\nHost: x\r\n\r\n");
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "Hello, \"/v4\"");
}

TEST_P(Startup, SignalsKeepTheirDispositions) {
    {
        SCOPED_TRACE("SIGHUP and SIGINT end the process");
        // Each signal gets a process of its own, since the first one ends it.
        for (int sig : {SIGHUP, SIGINT}) {
            GreeterProcess greeter(GetParam());
            ASSERT_TRUE(greeter.started());
            greeter.signal(sig);
            std::optional<int> status = greeter.wait(std::chrono::seconds(2));
            ASSERT_TRUE(status.has_value());
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig);
            EXPECT_EQ(greeter.readStderr(), "");
        }
    }
    {
        SCOPED_TRACE("a signal ignored at start stays ignored");
        // An ignored signal stays ignored across exec, whereas handlers are reset, so the server
        // sees SIGHUP ignored from its start and must leave it so.
        GreeterProcess greeter(GetParam(), {.ignoredSignals = {SIGHUP}});
        ASSERT_TRUE(greeter.started());
        greeter.signal(SIGHUP);
        EXPECT_FALSE(greeter.wait(std::chrono::milliseconds(300)).has_value());
        RawClient client = RawClient::connect("127.0.0.1", 8080);
        client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(client.readReply());
        // SIGTERM was not ignored at the start and still ends the process, so ignoring SIGHUP does
        // not spill over to other signals.
        greeter.signal(SIGTERM);
        std::optional<int> status = greeter.wait(std::chrono::seconds(2));
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    }
}

// The taken port forces the fatal line to be written. With no reader left on stderr that write
// raises SIGPIPE, whose default action kills the process before it can exit with status 1.
TEST_P(Startup, AWriteToAGoneStderrEndsTheProcessWithSigpipe) {
    int held = holdPort8080();
    ASSERT_GE(held, 0);
    GreeterProcess greeter(GetParam(), {.waitForPort = false, .stderrReaderGone = true});
    std::optional<int> status = greeter.wait(std::chrono::seconds(5));
    ::close(held);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status)) << "exit status " << WEXITSTATUS(*status);
    EXPECT_EQ(WTERMSIG(*status), SIGPIPE);
}

// binaryName supplies the last part of each test's name, which GoogleTest requires to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Binaries, Startup, ::testing::ValuesIn(greeterBinaries()),
                         binaryName<::testing::TestParamInfo<std::string>>);

} // namespace
} // namespace greeter::testing
