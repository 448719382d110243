#include "net/reactor.h"

#include "net/direct_calls.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace greeter::net {
namespace {

constexpr int kMaxEvents = 256;
// A connected socket waits for input only until it first waits for room to send: a socket is
// writable almost always, which says nothing.
constexpr std::uint32_t kSocketEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
constexpr std::uint32_t kSocketOutputEvents = kSocketEvents | EPOLLOUT;
constexpr std::uint32_t kWatchEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

// A connected socket's event data: its descriptor, shifted, with the low bit set. A watched
// IoState's address has that bit clear.
std::uint64_t socketData(int fd) {
    return (static_cast<std::uint64_t>(static_cast<unsigned>(fd)) << 1) | 1u;
}
bool isSocket(std::uint64_t data) {
    return (data & 1u) != 0;
}
int socketFd(std::uint64_t data) {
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

// Returns the free pages the heap allocator keeps to the system.
void returnFreedHeap() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

} // namespace

Reactor::~Reactor() {
    // Sockets still held go with their slots; their descriptors must not find them any more.
    if (sockets_ == nullptr)
        return;
    for (const auto &block : slotBlocks_)
        for (std::size_t i = 0; i < kSlotsPerBlock; ++i)
            if (block[i].socket)
                sockets_->set(block[i].socket.get(), nullptr);
}

bool Reactor::open(SocketStarter starter, void *context, SocketTable &sockets) {
    starter_ = starter;
    context_ = context;
    sockets_ = &sockets;
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    return epoll_ && wake_ && watch(wake_.get(), wakeIo_);
}

bool Reactor::controlSocket(int op, int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = socketData(fd);
    return ::epoll_ctl(epoll_.get(), op, fd, &event) == 0;
}

bool Reactor::adopt(int fd) {
    if (!controlSocket(EPOLL_CTL_ADD, fd, kSocketEvents))
        return false;
    liveSockets_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool Reactor::handOver(int fd) {
    const std::uint32_t in = handedIn_.load(std::memory_order_relaxed);
    if (in - takenOut_.load(std::memory_order_acquire) == kHandOverRoom)
        return false;
    handed_[in % kHandOverRoom].store(fd, std::memory_order_relaxed);
    liveSockets_.fetch_add(1, std::memory_order_relaxed);
    // Either the reactor sees this socket before it blocks, or this thread sees it blocking: the
    // two sides store one flag and then read the other's, all in one order (wait()).
    handedIn_.store(in + 1, std::memory_order_seq_cst);
    wakeIfAsleep();
    return true;
}

void Reactor::wakeIfAsleep() {
    if (asleep_.exchange(false, std::memory_order_seq_cst)) {
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }
}

void Reactor::askToShed() {
    shedAsked_.store(true, std::memory_order_seq_cst);
    wakeIfAsleep();
}

void Reactor::adoptHandedOver() {
    const std::uint32_t in = handedIn_.load(std::memory_order_acquire);
    std::uint32_t out = takenOut_.load(std::memory_order_relaxed);
    for (; out != in; ++out) {
        const int fd = handed_[out % kHandOverRoom].load(std::memory_order_relaxed);
        if (!controlSocket(EPOLL_CTL_ADD, fd, kSocketEvents)) {
            ::close(fd); // the peer sees its connection closed: nothing else can serve it
            liveSockets_.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    takenOut_.store(out, std::memory_order_release);
}

int Reactor::wait(epoll_event *events, int timeoutMs) {
    if (timeoutMs != 0) {
        if (sleepHook_ != nullptr)
            sleepHook_(sleepHookContext_);
        asleep_.store(true, std::memory_order_seq_cst);
        if (handedIn_.load(std::memory_order_seq_cst) != takenOut_.load(std::memory_order_relaxed) ||
            shedAsked_.load(std::memory_order_seq_cst))
            timeoutMs = 0; // handed over or asked to shed meanwhile: no sleep
    }
    const int n = epollWaitDirect(epoll_.get(), events, kMaxEvents, timeoutMs);
    asleep_.store(false, std::memory_order_relaxed);
    return n;
}

bool Reactor::watch(int fd, IoState &state) {
    epoll_event event{};
    event.events = kWatchEvents;
    event.data.ptr = &state;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

bool Reactor::watchOutput(SocketSlot &slot) {
    if (slot.watchingOutput)
        return true;
    slot.watchingOutput = controlSocket(EPOLL_CTL_MOD, slot.socket.get(), kSocketOutputEvents);
    return slot.watchingOutput;
}

SocketSlot *Reactor::newSlot() {
    if (freeSlots_ == nullptr) {
        auto &block = slotBlocks_.emplace_back(new SocketSlot[kSlotsPerBlock]);
        for (std::size_t i = kSlotsPerBlock; i-- > 0;) {
            block[i].nextFree = freeSlots_;
            freeSlots_ = &block[i];
        }
        freeSlotCount_.given(kSlotsPerBlock);
    }
    SocketSlot *slot = freeSlots_;
    freeSlots_ = slot->nextFree;
    freeSlotCount_.taken();
    return slot;
}

std::size_t Reactor::trimSlots() {
    std::size_t surplus = freeSlotCount_.surplus(kSlotsPerBlock);
    if (surplus < kSlotsPerBlock) {
        freeSlotCount_.trimmed(0);
        return 0;
    }
    // Free slots counted by block; a block all of whose slots are free can go.
    std::vector<std::pair<SocketSlot *, std::size_t>> blocks; // first slot, free slots
    blocks.reserve(slotBlocks_.size());
    for (const auto &block : slotBlocks_)
        blocks.emplace_back(block.get(), 0);
    std::sort(blocks.begin(), blocks.end());
    const auto blockOf = [&](SocketSlot *slot) {
        return std::prev(std::upper_bound(blocks.begin(), blocks.end(), slot,
                                          [](SocketSlot *s, const auto &block) { return s < block.first; }));
    };
    for (SocketSlot *slot = freeSlots_; slot != nullptr; slot = slot->nextFree)
        ++blockOf(slot)->second;
    // Blocks to free, marked by a count of 0; their slots leave the free list before they go.
    std::size_t freedSlots = 0;
    for (auto &block : blocks) {
        if (block.second == kSlotsPerBlock && surplus - freedSlots >= kSlotsPerBlock) {
            block.second = 0;
            freedSlots += kSlotsPerBlock;
        }
    }
    if (freedSlots == 0) {
        freeSlotCount_.trimmed(0);
        return 0;
    }
    SocketSlot **link = &freeSlots_;
    while (*link != nullptr) {
        if (blockOf(*link)->second == 0)
            *link = (*link)->nextFree;
        else
            link = &(*link)->nextFree;
    }
    std::erase_if(slotBlocks_,
                  [&](const std::unique_ptr<SocketSlot[]> &block) { return blockOf(block.get())->second == 0; });
    freeSlotCount_.trimmed(freedSlots);
    return freedSlots * sizeof(SocketSlot);
}

SocketSlot *Reactor::takeOn(int fd) {
    if (!sockets_->covers(fd)) {
        ::close(fd); // beyond the table (the hard open-file limit was raised since start-up)
        liveSockets_.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    SocketSlot *slot = newSlot();
    slot->socket.reset(fd);
    slot->io = IoState{};
    slot->watchingOutput = false;
    slot->kept = 0;
    sockets_->set(fd, slot);
    return slot;
}

void Reactor::release(SocketSlot &slot) {
    sockets_->set(slot.socket.get(), nullptr); // before the number can be handed out again
    slot.socket.reset();
    slot.running = false;
    slot.io = IoState{};
    slot.nextFree = freeSlots_;
    freeSlots_ = &slot;
    freeSlotCount_.given();
    if (freeSlotCount_.count() > 2 * kSlotsPerBlock)
        memory_.surplusAppeared();
    liveSockets_.fetch_sub(1, std::memory_order_relaxed);
}

void Reactor::addTrimmer(Trim trim, void *pool) {
    if (trimmerCount_ < kMostTrimmers)
        trimmers_[trimmerCount_++] = Trimmer{trim, pool};
}

void Reactor::scheduleTrim() {
    addTimer(kTrimDelayMs, std::coroutine_handle<>{});
}

void Reactor::trimPools() {
    memory_.trimDone(); // a pool that still holds a surplus after this asks again
    std::size_t freed = trimSlots();
    for (std::size_t i = 0; i < trimmerCount_; ++i)
        freed += trimmers_[i].trim(trimmers_[i].pool);
    // What went back to the heap goes back to the system too, where the allocator keeps it.
    constexpr std::size_t kReturnFrom = 256 * 1024;
    if (freed >= kReturnFrom)
        returnFreedHeap();
}

void Reactor::addTimer(std::int64_t delayMs, std::coroutine_handle<> waiter) {
    updateClock();
    timers_.push(Timer{nowMs_ + delayMs, timerSequence_++, waiter});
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

void Reactor::startTasks() {
    for (SocketSlot *slot : starting_) {
        slot->running = true;
#ifndef NDEBUG
        ++coroutineRuns_;
#endif
        starter_(*this, *slot, context_);
    }
    starting_.clear();
}

void Reactor::runDueTimers() {
    while (!timers_.empty() && timers_.top().deadlineMs <= nowMs_) {
        std::coroutine_handle<> waiter = timers_.top().waiter;
        timers_.pop();
        if (waiter)
            resume(waiter);
        else
            trimPools();
    }
}

void Reactor::runDeferred() {
    resuming_.swap(deferred_);
    for (std::coroutine_handle<> h : resuming_)
        resume(h);
    resuming_.clear();
}

void Reactor::run() {
    epoll_event events[kMaxEvents];
    std::coroutine_handle<> resumable[2 * kMaxEvents]; // a reader and a writer per event at most
    while (!stopped_) {
        ++turns_;
        if (handedIn_.load(std::memory_order_relaxed) != takenOut_.load(std::memory_order_relaxed))
            adoptHandedOver();
        if (shedAsked_.load(std::memory_order_relaxed)) {
            shedAsked_.store(false, std::memory_order_relaxed);
            if (budget_ != nullptr)
                budget_->shed(stalled_, reportedRound_);
        }
        const int n = wait(events, pollTimeoutMs());
        if (!timers_.empty()) // only timers read the clock: most turns of a busy reactor have none
            updateClock();

        // Mark readiness first and resume afterwards: a resumed task may end and free its slot,
        // which must not happen while later events of this batch still lead to it.
        int resumableCount = 0;
        for (int i = 0; i < n; ++i) {
            const std::uint32_t flags = events[i].events;
            IoState *state;
            if (isSocket(events[i].data.u64)) {
                const int fd = socketFd(events[i].data.u64);
                SocketSlot *slot = sockets_->find(fd);
                if (slot == nullptr && (slot = takeOn(fd)) == nullptr)
                    continue;
                markReadiness(slot->io, flags);
                if (!slot->running) {
                    // New or parked: a task starts when there is something to read.
                    if (slot->io.readable)
                        starting_.push_back(slot);
                    continue;
                }
                state = &slot->io;
            } else if (events[i].data.ptr == &wakeIo_) {
                std::uint64_t count;
                (void)!::read(wake_.get(), &count, sizeof count); // woken for a socket handed over
                continue;
            } else {
                state = static_cast<IoState *>(events[i].data.ptr);
                markReadiness(*state, flags);
            }
            if (state->readable && state->reader)
                resumable[resumableCount++] = std::exchange(state->reader, nullptr);
            if (state->writable && state->writer)
                resumable[resumableCount++] = std::exchange(state->writer, nullptr);
        }
        for (int i = 0; i < resumableCount; ++i)
            resume(resumable[i]);

        // Most turns have no socket to start a task for, no due timer and no deferred coroutine.
        if (!starting_.empty())
            startTasks();
        if (!timers_.empty() && timers_.top().deadlineMs <= nowMs_)
            runDueTimers();
        if (!deferred_.empty())
            runDeferred();
    }
}

} // namespace greeter::net
