// The calls a reactor thread makes for every request (recv, send, epoll_wait), made straight to
// the kernel. The C library's wrappers of these calls are cancellation points: in a process with
// more than one thread each call enables and disables asynchronous thread cancellation around the
// system call, some 60 instructions a call, more than the call's own user-space part. This
// program never cancels a thread, so it needs none of that. Results and errno are as the library
// calls give them.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace greeter::net {
namespace detail {

// A system call of six arguments: its result, or -1 with errno set.
inline long directCall(long number, long a, long b, long c, long d, long e, long f) {
#if defined(__x86_64__)
    long result;
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    register long r9 asm("r9") = f;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    if (result < 0 && result > -4096) {
        errno = static_cast<int>(-result);
        return -1;
    }
    return result;
#else
    return ::syscall(number, a, b, c, d, e, f);
#endif
}

inline long arg(const void *p) {
    return reinterpret_cast<long>(p);
}

} // namespace detail

inline ssize_t receiveDirect(int fd, void *buffer, std::size_t length, int flags) {
    return detail::directCall(SYS_recvfrom, fd, detail::arg(buffer), static_cast<long>(length), flags, 0, 0);
}

inline ssize_t sendDirect(int fd, const void *bytes, std::size_t length, int flags) {
    return detail::directCall(SYS_sendto, fd, detail::arg(bytes), static_cast<long>(length), flags, 0, 0);
}

// epoll_pwait without a signal mask is epoll_wait, on every architecture.
inline int epollWaitDirect(int epoll, epoll_event *events, int maxEvents, int timeoutMs) {
    return static_cast<int>(
        detail::directCall(SYS_epoll_pwait, epoll, detail::arg(events), maxEvents, timeoutMs, 0, 0));
}

} // namespace greeter::net
