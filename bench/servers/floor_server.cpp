// floor_server: the least server that can answer the load comparison, to show how much of each
// request is the kernel's and how much the server's own. The main thread accepts and hands each
// socket to one of W epoll threads; those answer every read with one fixed 150-byte reply, and
// close the connection after it when the read holds "Connection: close". Nothing is parsed.
//
//   floor_server PORT W        listens on 127.0.0.1:PORT with W epoll threads; runs until a signal
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

void serve(int epoll) {
    epoll_event events[256];
    char buffer[16384];
    for (;;) {
        int n = ::epoll_wait(epoll, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (got <= 0) {
                ::close(fd);
                continue;
            }
            bool close = ::memmem(buffer, static_cast<std::size_t>(got), "Connection: close", 17) != nullptr;
            std::string_view reply = close ? kCloseReply : kKeepAliveReply;
            if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()) || close)
                ::close(fd);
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
