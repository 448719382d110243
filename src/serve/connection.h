// Connection: the state of one accepted connection, held in its serving coroutine's frame.
//
// Its methods never wait: each does what can be done now and says so; serveConnection (in
// connection.cpp) does the waiting between them. The per-request state is borrowed from the
// worker's pool for the span of one request (beginRequest to endRequest), so that a connection
// waiting for its next request holds only its socket, its readiness and two empty buffers.
#pragma once

#include "net/fd.h"
#include "net/io_buffer.h"
#include "net/reactor.h"
#include "serve/request_state.h"
#include "serve/worker.h"

#include <coroutine>
#include <memory>
#include <string_view>

namespace greeter::serve {

enum class ReadOutcome { data, ended, failed, wouldBlock };
enum class SendOutcome { done, failed, wouldBlock };

class Connection {
public:
    // ready: what the socket's first event reported. The reactor reports the socket's events to
    // this connection from its first wait on (claim()).
    Connection(Worker &worker, net::Fd socket, const net::IoState &ready)
        : worker_(worker), socket_(std::move(socket)), io_(ready) {}
    ~Connection();

    // One recv into the input buffer.
    ReadOutcome readSome();
    // Sends what the output buffer holds, as far as the socket takes it.
    SendOutcome sendSome();
    // Sends bytes now; what the socket does not take is kept in the output buffer.
    SendOutcome send(std::string_view bytes);

    // Awaitable forms: co_await readMore() / flush(); wouldBlock after a stale wake-up, so
    // callers loop while they get it. The awaiters hold only the connection (each co_await has
    // its own slot in the coroutine frame); the pending outcome is kept in the connection.
    // A connection whose socket stays ready could run on for as long as its peer keeps up; once
    // it has moved kFairShare bytes without waiting, it lets the reactor's other connections
    // run first, even though its socket is ready (the await then resumes on the next turn).
    struct ReadMore {
        Connection &c;
        bool await_ready() {
            c.readOutcome_ = ReadOutcome::wouldBlock;
            if (c.inputEnded_)
                c.readOutcome_ = ReadOutcome::ended;
            else if (c.io_.readable && !c.owesTurn())
                c.readOutcome_ = c.readSome();
            return c.readOutcome_ != ReadOutcome::wouldBlock;
        }
        bool await_suspend(std::coroutine_handle<> h) {
            if (!c.claim()) {
                c.readOutcome_ = ReadOutcome::failed;
                return false;
            }
            c.suspend(h, c.io_.readable, c.io_.reader);
            return true;
        }
        ReadOutcome await_resume() { return c.readOutcome_ != ReadOutcome::wouldBlock ? c.readOutcome_ : c.readSome(); }
    };
    struct Flush {
        Connection &c;
        bool await_ready() {
            c.sendOutcome_ = SendOutcome::wouldBlock;
            if (c.io_.writable && !c.owesTurn())
                c.sendOutcome_ = c.sendSome();
            return c.sendOutcome_ != SendOutcome::wouldBlock;
        }
        bool await_suspend(std::coroutine_handle<> h) {
            if (!c.claim()) {
                c.sendOutcome_ = SendOutcome::failed;
                return false;
            }
            c.suspend(h, c.io_.writable, c.io_.writer);
            return true;
        }
        SendOutcome await_resume() { return c.sendOutcome_ != SendOutcome::wouldBlock ? c.sendOutcome_ : c.sendSome(); }
    };
    // Gives the other connections of the reactor their turn when this one owes it; true when
    // the connection can go on (false: it could not be claimed and must end).
    struct YieldIfOwed {
        Connection &c;
        bool claimed = true;
        bool await_ready() { return !c.owesTurn(); }
        bool await_suspend(std::coroutine_handle<> h) {
            if (!(claimed = c.claim()))
                return false;
            c.suspend(h, true, c.io_.reader);
            return true;
        }
        bool await_resume() const { return claimed; }
    };
    // Counts work done without the socket (a reply built) towards the fair share.
    void countWork(std::size_t bytes) { movedSinceWait_ += bytes; }

    ReadMore readMore() { return ReadMore{*this}; }
    Flush flush() { return Flush{*this}; }
    YieldIfOwed yieldIfOwed() { return YieldIfOwed{*this}; }

    // Has the reactor report the socket's events to this connection; once is enough, and it
    // must be done before any wait (a wait for readiness does it itself). False when it fails.
    bool claim() { return claimed_ || (claimed_ = worker_.reactor.claim(socket_.get(), io_)); }

    // Lets an idle connection hold no buffers and no request state.
    void releaseIdleBuffers();

    // The request state for the request about to be read, borrowed from the worker's pool; it
    // stays the same until endRequest().
    RequestState &beginRequest();
    void endRequest();
    void shutdownSending();

    Worker &worker() { return worker_; }
    net::Reactor &reactor() { return worker_.reactor; }
    net::IoBuffer &input() { return input_; }
    bool inputEnded() const { return inputEnded_; }
    bool outputPending() const { return !output_.empty(); }

    bool afterPost = false; // the previous request's method was POST

private:
    // Bytes one connection may receive and send between two waits: about one large request and
    // its reply, or a thousand small pipelined ones.
    static constexpr std::size_t kFairShare = 256 * 1024;
    bool owesTurn() const { return movedSinceWait_ >= kFairShare; }
    // Suspends h: on the next turn when ready (a turn given away), else until the reactor
    // reports readiness to waiter.
    void suspend(std::coroutine_handle<> h, bool ready, std::coroutine_handle<> &waiter) {
        movedSinceWait_ = 0;
        if (ready)
            worker_.reactor.resumeNextTurn(h);
        else
            waiter = h;
    }

    Worker &worker_;
    net::Fd socket_;
    net::IoState io_;
    net::IoBuffer input_;
    net::IoBuffer output_;
    std::unique_ptr<RequestState> state_;
    bool inputEnded_ = false;
    bool claimed_ = false;
    std::size_t movedSinceWait_ = 0;                    // bytes received and sent since the coroutine last suspended
    ReadOutcome readOutcome_ = ReadOutcome::wouldBlock; // of the readMore() being awaited
    SendOutcome sendOutcome_ = SendOutcome::wouldBlock; // of the flush() being awaited
};

} // namespace greeter::serve
