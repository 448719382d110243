#include "net/reactor.h"

#include <cerrno>
#include <ctime>
#include <sys/epoll.h>

namespace greeter::net {
namespace {

constexpr int kMaxEvents = 256;
constexpr std::uint32_t kConnectionEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
// An adopted socket waits for input only: a new socket is writable at once, which says nothing.
constexpr std::uint32_t kAdoptedEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

// An adopted socket's event data: its descriptor, shifted, with the low bit set. An IoState's
// address has that bit clear.
std::uint64_t adoptedData(int fd) {
    return (static_cast<std::uint64_t>(static_cast<unsigned>(fd)) << 1) | 1u;
}
bool isAdopted(std::uint64_t data) {
    return (data & 1u) != 0;
}
int adoptedFd(std::uint64_t data) {
    return static_cast<int>(data >> 1);
}

std::int64_t monotonicMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Marks the readiness that an event reports.
void markReadiness(IoState &state, std::uint32_t flags) {
    if (flags & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        state.readable = true;
        if (flags & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            state.peerClosed = true;
    }
    if (flags & (EPOLLOUT | EPOLLHUP | EPOLLERR))
        state.writable = true;
}

} // namespace

bool Reactor::open(ConnectionStarter starter, void *context) {
    starter_ = starter;
    context_ = context;
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_)
        return false;
    updateClock();
    return true;
}

bool Reactor::adopt(int fd) {
    epoll_event event{};
    event.events = kAdoptedEvents;
    event.data.u64 = adoptedData(fd);
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

bool Reactor::watch(int fd, IoState &state) {
    epoll_event event{};
    event.events = kConnectionEvents;
    event.data.ptr = &state;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

bool Reactor::claim(int fd, IoState &state) {
    epoll_event event{};
    event.events = kConnectionEvents;
    event.data.ptr = &state;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) == 0;
}

void Reactor::addTimer(std::int64_t deadlineMs, std::coroutine_handle<> waiter) {
    timers_.push(Timer{deadlineMs, timerSequence_++, waiter});
}

void Reactor::updateClock() {
    nowMs_ = monotonicMs();
}

int Reactor::pollTimeoutMs() const {
    if (!deferred_.empty())
        return 0;
    if (timers_.empty())
        return -1;
    std::int64_t wait = timers_.top().deadlineMs - nowMs_;
    return wait <= 0 ? 0 : static_cast<int>(wait > 60000 ? 60000 : wait);
}

void Reactor::startAdopted() {
    for (const Adopted &socket : adopted_)
        starter_(*this, Fd(socket.fd), socket.ready, context_);
    adopted_.clear();
}

void Reactor::runDueTimers() {
    while (!timers_.empty() && timers_.top().deadlineMs <= nowMs_) {
        std::coroutine_handle<> waiter = timers_.top().waiter;
        timers_.pop();
        waiter.resume();
    }
}

void Reactor::runDeferred() {
    resuming_.swap(deferred_);
    for (std::coroutine_handle<> h : resuming_)
        h.resume();
    resuming_.clear();
}

void Reactor::run() {
    epoll_event events[kMaxEvents];
    std::coroutine_handle<> resumable[2 * kMaxEvents]; // a reader and a writer per event at most
    while (!stopped_) {
        int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, pollTimeoutMs());
        updateClock();

        // Mark readiness first and resume afterwards: a resumed connection may end and free its
        // state, which must not happen while later events of this batch still point at it.
        int resumableCount = 0;
        for (int i = 0; i < n; ++i) {
            std::uint32_t flags = events[i].events;
            if (isAdopted(events[i].data.u64)) {
                IoState ready;
                ready.writable = true;
                markReadiness(ready, flags);
                adopted_.push_back(Adopted{adoptedFd(events[i].data.u64), ready});
                continue;
            }
            auto *state = static_cast<IoState *>(events[i].data.ptr);
            markReadiness(*state, flags);
            if (state->readable && state->reader)
                resumable[resumableCount++] = std::exchange(state->reader, nullptr);
            if (state->writable && state->writer)
                resumable[resumableCount++] = std::exchange(state->writer, nullptr);
        }
        for (int i = 0; i < resumableCount; ++i)
            resumable[i].resume();

        // Most turns have no adopted socket, no due timer and no deferred coroutine.
        if (!adopted_.empty())
            startAdopted();
        if (!timers_.empty() && timers_.top().deadlineMs <= nowMs_)
            runDueTimers();
        if (!deferred_.empty())
            runDeferred();
    }
}

} // namespace greeter::net
