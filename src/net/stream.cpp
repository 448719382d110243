#include "net/stream.h"

#include "net/direct_calls.h"

#include <cassert>
#include <cerrno>
#include <linux/sockios.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace greeter::net {
namespace {

// Bytes asked of one recv: half a block, so that a block holds a request and the start of the next.
constexpr std::size_t kReadChunk = BufferPool::kBlockSize / 2;

} // namespace

// The waits of the stream's steps. They do no I/O themselves: each step attempts its read or send
// when it goes on.
struct Stream::OutputAwaiter {
    Stream &stream;
    bool &failed; // set when the socket cannot be watched for room (the step then fails)
    bool await_ready() const noexcept { return stream.slot_.io.writable && !stream.owesTurn(); }
    bool await_suspend(std::coroutine_handle<> h) {
        // The reactor reports writability only to sockets that have waited for it once.
        if (!stream.slot_.io.writable && !stream.context_.reactor.watchOutput(stream.slot_)) {
            failed = true;
            return false;
        }
        stream.suspend(h, stream.slot_.io.writable, stream.slot_.io.writer, true);
        return true;
    }
    void await_resume() { stream.unstall(); }
};

// A pause before the next ask for room, counted as stalled meanwhile.
struct Stream::RoomAwaiter {
    Stream &stream;
    Reactor::SleepAwaiter sleep;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        stream.sendHeld();
        stream.stall(false);
        sleep.await_suspend(h);
    }
    void await_resume() { stream.unstall(); }
};

struct Stream::ReceiveStep {
    Stream &stream;
    std::optional<ReadOutcome> attempt() {
        const ReadOutcome outcome = stream.readNow();
        return outcome != ReadOutcome::wouldBlock ? std::optional(outcome) : std::nullopt;
    }
    InputAwaiter wait() { return stream.awaitInput(); }
};

struct Stream::FlushStep {
    Stream &stream;
    bool failed = false;
    std::optional<SendOutcome> attempt() {
        if (failed)
            return SendOutcome::failed;
        stream.takeInHeld();
        if (stream.output_.empty())
            return SendOutcome::done;
        if (!stream.slot_.io.writable || stream.owesTurn())
            return std::nullopt;
        const SendOutcome outcome = stream.sendBuffered();
        return outcome != SendOutcome::wouldBlock ? std::optional(outcome) : std::nullopt;
    }
    OutputAwaiter wait() { return OutputAwaiter{stream, failed}; }
};

struct Stream::RoomStep {
    Stream &stream;
    std::int64_t bytes;
    bool waited = false;
    std::optional<bool> attempt() {
        MemoryBudget *budget = stream.context_.reactor.budget();
        if (waited && stream.stall_.shed)
            return false; // shed while it waited
        if (budget == nullptr || budget->tryReserve(bytes))
            return true;
        return std::nullopt;
    }
    RoomAwaiter wait() {
        waited = true;
        return RoomAwaiter{stream, stream.context_.reactor.sleep(kRoomRetryMs)};
    }
};

Stream::~Stream() {
    unstall();
    input_.releaseIfAny(context_.buffers);
    output_.releaseIfAny(context_.buffers);
    if (stall_.shed && context_.reactor.budget() != nullptr)
        context_.reactor.budget()->shedDone(stall_.weight);
}

void Stream::stall(bool forRoom) {
    if (stall_.shed)
        return; // its socket is shut down: every wait ends at once
    const int fd = slot_.socket.get();
    if (forRoom) {
        // The kernel holds what the socket took and the peer has not read, and what the peer sent
        // that nobody reads now: both are charged to this process.
        int unsent = 0, unread = 0;
        if (::ioctl(fd, SIOCOUTQ, &unsent) == 0 && ::ioctl(fd, SIOCINQ, &unread) == 0)
            kernelQueued_ = static_cast<std::int64_t>(unsent) + unread;
        context_.reactor.memory().grow(kernelQueued_);
    }
    stall_.weight = static_cast<std::int64_t>(storageBytes()) + kernelQueued_ + ownerHeld_;
    stall_.socket = fd;
    context_.reactor.stalled().add(stall_);
    if (MemoryBudget *budget = context_.reactor.budget())
        budget->noteStall(stall_.weight);
}

ReadOutcome Stream::readSome() {
    if (inputEnded_)
        return ReadOutcome::ended;
    input_.reserve(context_.buffers, kReadChunk);
    const std::size_t want = input_.writable();
    const ssize_t n = receiveDirect(slot_.socket.get(), input_.writePointer(), want, 0);
    if (n > 0) {
        input_.commit(static_cast<std::size_t>(n));
        movedSinceWait_ += static_cast<std::size_t>(n);
        // Edge-triggered: a short read means the socket is drained, unless the peer has closed,
        // whose end of stream was reported with the same edge and is still to be read.
        if (static_cast<std::size_t>(n) < want && !slot_.io.peerClosed)
            slot_.io.readable = false;
        return ReadOutcome::data;
    }
    if (n == 0) {
        inputEnded_ = true;
        return ReadOutcome::ended;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        slot_.io.readable = false;
        input_.releaseIfEmpty(context_.buffers); // the wait may be long: hold no empty buffer
        return ReadOutcome::wouldBlock;
    }
    if (errno == EINTR)
        return ReadOutcome::wouldBlock;
    return ReadOutcome::failed;
}

SendOutcome Stream::sendFrom(std::string_view &bytes) {
    while (!bytes.empty()) {
        const ssize_t n = sendDirect(slot_.socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            movedSinceWait_ += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            slot_.io.writable = false;
            return SendOutcome::wouldBlock;
        }
        return SendOutcome::failed;
    }
    return SendOutcome::done;
}

SendOutcome Stream::send(std::string_view bytes) {
    assert(held_.empty() && "held bytes are taken back (hold({})) or sent before a send");
    if (output_.empty() && slot_.io.writable) {
        const SendOutcome outcome = sendFrom(bytes);
        if (outcome != SendOutcome::wouldBlock)
            return outcome;
    }
    output_.append(context_.buffers, bytes);
    return SendOutcome::wouldBlock;
}

SendOutcome Stream::sendBuffered() {
    std::string_view pending = output_.view();
    const SendOutcome outcome = sendFrom(pending);
    output_.consume(output_.size() - pending.size());
    output_.releaseConsumed(context_.buffers); // the socket holds those bytes now: their pages go back
    if (outcome == SendOutcome::done)
        output_.releaseIfEmpty(context_.buffers);
    return outcome;
}

Task<ReadOutcome> Stream::receive() {
    return nowOrLater(context_.frames, ReceiveStep{*this});
}

Task<SendOutcome> Stream::flush() {
    return nowOrLater(context_.frames, FlushStep{*this});
}

Task<bool> Stream::reserveRoom(std::int64_t bytes) {
    return nowOrLater(context_.frames, RoomStep{*this, bytes});
}

Task<void> Stream::shutdownAndLinger(std::int64_t pauseMs) {
    ::shutdown(slot_.socket.get(), SHUT_WR);
    co_await context_.reactor.sleep(pauseMs);
}

} // namespace greeter::net
