// floor_server: the least server that can answer the load comparison, to show how much of each
// request is the kernel's and how much the server's own. The main thread accepts and hands each
// socket to one of W epoll threads. Those count the complete requests in what a read brought (each
// ends with its blank line; a request has no body here) and answer them all with one send of one
// fixed 150-byte reply each; a request's bytes that have not all arrived wait for the next read.
// A request that holds "Connection: close" gets a reply that says so, then the connection closes.
// Nothing else is parsed.
//
//   floor_server PORT W        listens on 127.0.0.1:PORT with W epoll threads; runs until a signal
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// 150 bytes each: the status line, a Date, a Content-Length and a Content-Type as greeter's reply
// has them, and a body padded to the length.
constexpr std::string_view kKeepAliveReply = "HTTP/1.1 200 OK\r\n"
                                             "Date: Mon, 21 Dec 2026 00:00:00 GMT\r\n"
                                             "Content-Length: 33\r\n"
                                             "Content-Type: text/plain; charset=utf-8\r\n"
                                             "\r\n"
                                             "Hello, \"/world\" from the floor...";
constexpr std::string_view kCloseReply = "HTTP/1.1 200 OK\r\n"
                                         "Date: Mon, 21 Dec 2026 00:00:00 GMT\r\n"
                                         "Content-Length: 14\r\n"
                                         "Content-Type: text/plain; charset=utf-8\r\n"
                                         "Connection: close\r\n"
                                         "\r\n"
                                         "Hello, \"/end\".";
static_assert(kKeepAliveReply.size() == 150 && kCloseReply.size() == 150);

// Bytes of a request that has not ended after this many are not kept: the connection closes.
constexpr std::size_t kMaxPendingBytes = 65536;

// Appends the replies to the complete requests in input to output and returns the bytes of them
// that it answered; the rest is the start of a request still to come. close: one of them asked to
// close, and was the last answered.
std::size_t answerRequests(std::string_view input, std::string &output, bool &close) {
    std::size_t done = 0;
    close = false;
    for (;;) {
        std::size_t end = input.find("\r\n\r\n", done);
        if (end == std::string_view::npos)
            return done;
        std::string_view request = input.substr(done, end + 4 - done);
        done = end + 4;
        close = request.find("Connection: close") != std::string_view::npos;
        output.append(close ? kCloseReply : kKeepAliveReply);
        if (close)
            return done;
    }
}

void serve(int epoll) {
    epoll_event events[256];
    char buffer[16384];
    // Per socket of this thread, by descriptor: the start of a request that has not ended yet. A
    // slot is emptied before its socket closes, so a descriptor number that comes back to any
    // thread finds its slot empty. Cleared strings keep their capacity, as does output, so a steady
    // load allocates nothing.
    std::vector<std::string> pending;
    std::string output;
    for (;;) {
        int n = ::epoll_wait(epoll, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (static_cast<std::size_t>(fd) >= pending.size())
                pending.resize(static_cast<std::size_t>(fd) + 1);
            std::string &start = pending[static_cast<std::size_t>(fd)];
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (got <= 0) {
                start.clear();
                ::close(fd);
                continue;
            }
            // Most reads start with a request: scan them where they are, and copy only when a
            // request began in an earlier read.
            std::string_view input(buffer, static_cast<std::size_t>(got));
            if (!start.empty()) {
                start.append(input);
                input = start;
            }
            output.clear();
            bool close = false;
            std::size_t answered = answerRequests(input, output, close);
            // One send for all the replies; a floor does not wait for room to send the rest.
            bool sent = output.empty() ||
                        ::send(fd, output.data(), output.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(output.size());
            if (!sent || close || input.size() - answered > kMaxPendingBytes) {
                start.clear();
                ::close(fd);
                continue;
            }
            if (start.empty())
                start.assign(input.substr(answered));
            else
                start.erase(0, answered);
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 || std::atoi(argv[1]) <= 0 || std::atoi(argv[2]) <= 0) {
        std::fprintf(stderr, "usage: floor_server PORT WORKERS\n");
        return 2;
    }
    const int port = std::atoi(argv[1]), workers = std::atoi(argv[2]);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); // inherited by accepted sockets
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 4096) != 0) {
        std::perror("floor_server: listen");
        return 1;
    }
    std::vector<int> epolls;
    for (int i = 0; i < workers; ++i) {
        epolls.push_back(::epoll_create1(EPOLL_CLOEXEC));
        std::thread(serve, epolls.back()).detach();
    }
    for (std::size_t next = 0;; next = (next + 1) % epolls.size()) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        if (::epoll_ctl(epolls[next], EPOLL_CTL_ADD, fd, &event) != 0)
            ::close(fd);
    }
}
