#include "net/reactor.h"

#include <cerrno>
#include <ctime>
#include <sys/epoll.h>
#include <sys/eventfd.h>

namespace greeter::net {
namespace {

constexpr int kMaxEvents = 256;

std::int64_t monotonicMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

bool Reactor::open(ConnectionStarter starter, void *context) {
    starter_ = starter;
    context_ = context;
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_)
        return false;
    wakeFd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wakeFd_)
        return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr; // the wake-up eventfd is the one registration without state
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeFd_.get(), &event) != 0)
        return false;
    updateClock();
    return true;
}

bool Reactor::post(std::span<const int> fds) {
    {
        std::lock_guard<std::mutex> guard(inboxLock_);
        inbox_.insert(inbox_.end(), fds.begin(), fds.end());
    }
    // Either the reactor's last look before sleeping sees the flag, or this load sees it asleep.
    posted_.store(true, std::memory_order_seq_cst);
    return sleeping_.load(std::memory_order_seq_cst);
}

void Reactor::wake() {
    std::uint64_t one = 1;
    (void)!::write(wakeFd_.get(), &one, sizeof one);
}

bool Reactor::watch(int fd, IoState &state) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &state;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

void Reactor::addTimer(std::int64_t deadlineMs, std::coroutine_handle<> waiter) {
    timers_.push(Timer{deadlineMs, timerSequence_++, waiter});
}

void Reactor::updateClock() {
    nowMs_ = monotonicMs();
}

int Reactor::pollTimeoutMs() const {
    if (timers_.empty())
        return -1;
    std::int64_t wait = timers_.top().deadlineMs - nowMs_;
    return wait <= 0 ? 0 : static_cast<int>(wait > 60000 ? 60000 : wait);
}

void Reactor::startPosted() {
    // The lock is taken only when something was posted; a post() after the exchange sets the
    // flag again, and its socket is started now or on the next turn.
    if (!posted_.exchange(false, std::memory_order_acquire))
        return;
    {
        std::lock_guard<std::mutex> guard(inboxLock_);
        starting_.swap(inbox_);
    }
    for (int fd : starting_)
        starter_(*this, Fd(fd), context_);
    starting_.clear();
}

void Reactor::runDueTimers() {
    while (!timers_.empty() && timers_.top().deadlineMs <= nowMs_) {
        std::coroutine_handle<> waiter = timers_.top().waiter;
        timers_.pop();
        waiter.resume();
    }
}

void Reactor::run() {
    epoll_event events[kMaxEvents];
    for (;;) {
        // Announce the sleep before the last look at the inbox: a post() that lands after the
        // look sees the flag and wakes us.
        sleeping_.store(true, std::memory_order_seq_cst);
        bool posted = posted_.load(std::memory_order_seq_cst);
        int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, posted ? 0 : pollTimeoutMs());
        sleeping_.store(false, std::memory_order_relaxed);
        updateClock();

        // Mark readiness first and resume afterwards: a resumed connection may end and free its
        // state, which must not happen while later events of this batch still point at it.
        for (int i = 0; i < n; ++i) {
            auto *state = static_cast<IoState *>(events[i].data.ptr);
            if (state == nullptr) {
                std::uint64_t count;
                (void)!::read(wakeFd_.get(), &count, sizeof count);
                continue;
            }
            std::uint32_t flags = events[i].events;
            if (flags & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                state->readable = true;
                if (flags & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                    state->peerClosed = true;
                if (state->reader)
                    ready_.push_back(std::exchange(state->reader, nullptr));
            }
            if (flags & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
                state->writable = true;
                if (state->writer)
                    ready_.push_back(std::exchange(state->writer, nullptr));
            }
        }
        for (std::coroutine_handle<> h : ready_)
            h.resume();
        ready_.clear();

        startPosted();
        runDueTimers();
    }
}

} // namespace greeter::net
