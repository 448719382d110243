// Stream: a connected non-blocking socket as a byte stream, with its input and output buffers and
// the readiness its reactor reports. It knows nothing of the protocol spoken over it.
//
// It lives in the frame of a task that serves the connection and is used by that task's reactor
// thread alone. The socket and its readiness are the reactor's (a SocketSlot), so that they outlast
// the task: a task that has nothing to do parks the socket and ends, and a new task with a new
// stream takes the socket on at its next readable event. The buffers are borrowed from the
// thread's BufferPool and go back to it whenever they are empty and the stream is asked to hold
// none (releaseIdleBuffers), so an idle stream holds no buffer.
//
// A stream that waits on its peer (for input, or for room to send) is in its reactor's list of
// stalled streams with what it holds (its buffers, and the kernel's queues for the socket when it
// waits for room), so that the memory budget can shed it; a shed stream reads the end of its
// input and fails to send, and its task ends.
//
// Fairness: a stream whose socket stays ready could run on for as long as its peer keeps up.
// Once it has moved kFairShare bytes (received, sent, or counted by countWork) without waiting,
// each of its waits first lets the reactor's other coroutines run, even though the socket is ready.
#pragma once

#include "net/fd.h"
#include "net/frame_pool.h"
#include "net/io_buffer.h"
#include "net/reactor.h"
#include "net/task.h"

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace greeter::net {

enum class ReadOutcome { data, ended, failed, wouldBlock };
enum class SendOutcome { done, failed, wouldBlock };

// What the streams of one reactor thread share: the reactor that reports their readiness and the
// pools that lend their buffers and their tasks' frames. Used by that thread alone.
struct IoContext {
    // The pools count against the reactor's memory and are trimmed by it.
    IoContext() {
        reactor.addTrimmer(&BufferPool::trim, &buffers);
        reactor.addTrimmer(&FramePool::trim, &frames);
        frames.countIn(reactor.memory());
    }
    IoContext(const IoContext &) = delete;
    IoContext &operator=(const IoContext &) = delete;

    Reactor reactor;
    BufferPool buffers{reactor.memory()};
    FramePool frames;

    FramePool &framePool() { return frames; }
};

class Stream {
public:
    // slot: the socket, served by this stream until the stream goes (the slot stays the reactor's).
    Stream(IoContext &context, SocketSlot &slot) : context_(context), slot_(slot) {}
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    ~Stream();

    // Without waiting.
    // One recv into the input buffer: data (some bytes arrived), ended (the peer ended its
    // sending side; from then on always ended), failed, or wouldBlock.
    ReadOutcome readSome();
    // readSome() when the socket is readable and the stream has not had its fair share yet;
    // wouldBlock (nothing done) otherwise, and then awaitInput() (or receive()) is the way on.
    ReadOutcome readNow() {
        if (inputEnded_)
            return ReadOutcome::ended;
        return slot_.io.readable && !owesTurn() ? readSome() : ReadOutcome::wouldBlock;
    }
    // Sends bytes now, as far as the socket takes them; what it does not take is kept in the
    // output buffer, to be sent by flush() (wouldBlock). done: all of them went (and nothing was
    // buffered before them). Nothing may be held in the caller's storage (hold) then.
    SendOutcome send(std::string_view bytes);
    // Keeps bytes unsent, so that they leave with what follows: at the latest before the stream
    // next flushes or waits for input, room or its turn. They are not copied: they stay in the
    // caller's storage, which must keep them unchanged until then (the stream copies what it
    // cannot send into its output buffer before it waits). A later hold replaces them, so a caller
    // that gathers its replies in one buffer holds all of them at once; hold({}) takes them back,
    // as the caller does before it sends them itself with more (send). While output waits in the
    // output buffer, bytes are held there instead, after it.
    void hold(std::string_view bytes) {
        if (output_.empty())
            held_ = bytes;
        else
            output_.append(context_.buffers, bytes);
    }
    // The bytes held in the caller's storage (hold), until the stream moves them.
    std::string_view heldOutside() const { return held_; }
    // Bytes not yet sent: held, or left in the output buffer by a send that the socket did not take.
    std::size_t pendingOutput() const { return held_.size() + output_.size(); }

    // Waiting. The tasks take their frames from the frame pool and finish without one when they
    // can finish at once (net::nowOrLater).
    // Reads at least once, waiting for the socket as needed: data, ended or failed, never wouldBlock.
    Task<ReadOutcome> receive();
    // co_await awaitInput(): waits until readNow() would read (the socket is readable and the
    // stream has not had its fair share: it lets the reactor's other coroutines go first when it
    // has) or the input has ended. Reads nothing itself: the step that waits does, when it goes on.
    // Output held back goes first: it is sent before the wait, and while the socket has no room
    // for all of it the wait is for room instead (the step attempts again, and waits again).
    struct InputAwaiter;
    InputAwaiter awaitInput();
    // Sends what the output buffer holds, to its end: done or failed.
    Task<SendOutcome> flush();
    // Shuts down the sending side (the peer sees the end of the stream), then waits pauseMs so
    // that the peer can read what was sent before the socket closes.
    Task<void> shutdownAndLinger(std::int64_t pauseMs);
    // Room for bytes that the stream's owner needs for a moment (MemoryBudget::tryReserve),
    // waiting for it as long as needed; meanwhile the stream counts as stalled. false when it was
    // shed while it waited (its input then ends). The owner gives the room back (releaseRoom).
    Task<bool> reserveRoom(std::int64_t bytes);
    void releaseRoom(std::int64_t bytes) {
        if (MemoryBudget *budget = context_.reactor.budget())
            budget->release(bytes);
    }
    static constexpr std::int64_t kRoomRetryMs = 5; // between two asks for room

    // Nothing to do until the socket's next event: no input buffered or readable, the input not
    // ended, nothing left to send. The stream's user may then park the socket and end.
    bool idle() const {
        return input_.empty() && held_.empty() && output_.empty() && !slot_.io.readable && !inputEnded_;
    }

    // co_await yieldIfOwed(): lets the reactor's other coroutines run first when this stream has
    // had its fair share.
    struct YieldAwaiter {
        Stream &stream;
        bool await_ready() const noexcept { return !stream.owesTurn(); }
        void await_suspend(std::coroutine_handle<> h) {
            stream.sendHeld(); // the peer has its replies before the others' turn
            stream.movedSinceWait_ = 0;
            stream.context_.reactor.resumeNextTurn(h);
        }
        void await_resume() const noexcept {}
    };
    YieldAwaiter yieldIfOwed() { return YieldAwaiter{*this}; }

    // Counts work done for this stream without the socket (a reply built) towards its fair share.
    void countWork(std::size_t bytes) { movedSinceWait_ += bytes; }

    // Gives the input and output storage back to the pool where nothing is buffered.
    void releaseIdleBuffers() {
        input_.releaseIfEmpty(context_.buffers);
        output_.releaseIfEmpty(context_.buffers);
    }
    // Gives back input storage that grew beyond a block (IoBuffer::shrink); views into consumed
    // input must be dead.
    void shrinkInput() { input_.shrink(context_.buffers); }
    // Bytes of buffer storage the stream holds.
    std::size_t storageBytes() const { return input_.storageBytes() + output_.storageBytes(); }
    // Bytes the stream's owner holds for the connection besides the stream (a large request),
    // counted in the stream's weight while it waits on its peer.
    void holdAlso(std::int64_t bytes) { ownerHeld_ = bytes; }

    IoBuffer &input() { return input_; }
    bool inputEnded() const { return inputEnded_; }
    FramePool &framePool() { return context_.frames; }

    // Bytes one stream may receive and send between two waits: about one large request and its
    // reply, or a thousand small pipelined ones.
    static constexpr std::size_t kFairShare = 256 * 1024;

private:
    bool owesTurn() const { return movedSinceWait_ >= kFairShare; }
    // Suspends h: on the next turn when ready (a turn given away), else until the reactor
    // reports readiness to waiter, as a stalled stream.
    void suspend(std::coroutine_handle<> h, bool ready, std::coroutine_handle<> &waiter, bool forRoom) {
        movedSinceWait_ = 0;
        if (ready) {
            context_.reactor.resumeNextTurn(h);
            return;
        }
        waiter = h;
        stall(forRoom);
    }
    void stall(bool forRoom);
    // The wait is over (or never began).
    void unstall() {
        StalledStreams::remove(stall_);
        if (kernelQueued_ != 0) {
            context_.reactor.memory().shrink(kernelQueued_);
            kernelQueued_ = 0;
        }
    }

    // The one send loop: sends from the front of bytes until all are gone (done), the socket is
    // full (wouldBlock) or a send fails.
    SendOutcome sendFrom(std::string_view &bytes);
    // Sends from the output buffer, as far as the socket takes it.
    SendOutcome sendBuffered();
    // Puts bytes held in the caller's storage into the output buffer, before anything else is sent
    // or the stream waits (the caller's storage may change then).
    void takeInHeld() {
        if (!held_.empty())
            output_.append(context_.buffers, std::exchange(held_, {}));
    }
    // Sends what is held as far as the socket takes it now, and keeps the rest in the output
    // buffer; a failed send drops it (the connection is gone, and its next read says so).
    void sendHeld() {
        if (!held_.empty() && output_.empty() && slot_.io.writable) {
            std::string_view rest = std::exchange(held_, {});
            if (sendFrom(rest) == SendOutcome::wouldBlock)
                output_.append(context_.buffers, rest);
            return;
        }
        takeInHeld();
        if (!output_.empty() && slot_.io.writable && sendBuffered() == SendOutcome::failed)
            output_.consume(output_.size());
    }

    struct OutputAwaiter;
    struct RoomAwaiter;
    struct ReceiveStep;
    struct FlushStep;
    struct RoomStep;

    IoContext &context_;
    SocketSlot &slot_;
    IoBuffer input_;
    IoBuffer output_;
    std::string_view held_;          // hold(): bytes in the caller's storage, sent before output_ is used
    std::size_t movedSinceWait_ = 0; // bytes received and sent since the stream's coroutine last waited
    bool inputEnded_ = false;
    Stall stall_;                   // in the reactor's list while the stream waits on its peer
    std::int64_t kernelQueued_ = 0; // counted in the reactor's memory while the stream waits for room
    std::int64_t ownerHeld_ = 0;    // holdAlso()
};

struct Stream::InputAwaiter {
    Stream &stream;
    bool await_ready() {
        stream.sendHeld();
        return stream.output_.empty() && (stream.inputEnded_ || (stream.slot_.io.readable && !stream.owesTurn()));
    }
    bool await_suspend(std::coroutine_handle<> h) {
        if (stream.output_.empty()) {
            stream.suspend(h, stream.slot_.io.readable, stream.slot_.io.reader, false);
            return true;
        }
        // Held output the socket has no room for: the wait is for room.
        if (!stream.context_.reactor.watchOutput(stream.slot_)) {
            stream.output_.consume(stream.output_.size());
            return false;
        }
        stream.suspend(h, false, stream.slot_.io.writer, true);
        return true;
    }
    void await_resume() { stream.unstall(); }
};

inline Stream::InputAwaiter Stream::awaitInput() {
    return InputAwaiter{*this};
}

} // namespace greeter::net
