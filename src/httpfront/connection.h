// Connection: the state of one accepted connection, held in its serving coroutine's frame.
//
// Its methods never wait: each does what can be done now and says so; serveConnection (in
// connection.cpp) does the waiting between them.
#pragma once

#include "httpfront/body_reader.h"
#include "httpfront/dispatch.h"
#include "httpfront/request.h"
#include "httpfront/request_parser.h"
#include "httpfront/response.h"
#include "httpfront/worker.h"
#include "net/fd.h"
#include "net/io_buffer.h"
#include "net/reactor.h"

#include <coroutine>
#include <string_view>

namespace greeter::httpfront {

enum class ReadOutcome { data, ended, failed, wouldBlock };
enum class SendOutcome { done, failed, wouldBlock };

class Connection {
public:
    Connection(Worker &worker, net::Fd socket) : worker_(worker), socket_(std::move(socket)) {}
    ~Connection();

    bool watch() { return worker_.reactor.watch(socket_.get(), io_); }

    // One recv into the input buffer.
    ReadOutcome readSome();
    // Sends what the output buffer holds, as far as the socket takes it.
    SendOutcome sendSome();
    // Sends bytes now; what the socket does not take is kept in the output buffer.
    SendOutcome send(std::string_view bytes);

    // Awaitable forms: co_await readMore() / flush(); wouldBlock after a stale wake-up, so
    // callers loop while they get it.
    struct ReadMore {
        Connection &c;
        ReadOutcome outcome = ReadOutcome::wouldBlock;
        bool await_ready() {
            if (c.inputEnded_)
                outcome = ReadOutcome::ended;
            else if (c.io_.readable)
                outcome = c.readSome();
            return outcome != ReadOutcome::wouldBlock;
        }
        void await_suspend(std::coroutine_handle<> h) { c.io_.reader = h; }
        ReadOutcome await_resume() { return outcome != ReadOutcome::wouldBlock ? outcome : c.readSome(); }
    };
    struct Flush {
        Connection &c;
        SendOutcome outcome = SendOutcome::wouldBlock;
        bool await_ready() {
            if (c.io_.writable)
                outcome = c.sendSome();
            return outcome != SendOutcome::wouldBlock;
        }
        void await_suspend(std::coroutine_handle<> h) { c.io_.writer = h; }
        SendOutcome await_resume() { return outcome != SendOutcome::wouldBlock ? outcome : c.sendSome(); }
    };
    ReadMore readMore() { return ReadMore{*this}; }
    Flush flush() { return Flush{*this}; }

    // Lets an idle connection hold no buffers.
    void releaseIdleBuffers();
    void shutdownSending();

    Worker &worker() { return worker_; }
    net::Reactor &reactor() { return worker_.reactor; }
    net::IoBuffer &input() { return input_; }
    bool inputEnded() const { return inputEnded_; }
    bool outputPending() const { return !output_.empty(); }

    Request request;
    ParserState parser;
    BodyReader body;
    Response response;
    BuiltinReply builtin;
    bool afterPost = false;

private:
    Worker &worker_;
    net::Fd socket_;
    net::IoState io_;
    net::IoBuffer input_;
    net::IoBuffer output_;
    bool inputEnded_ = false;
};

} // namespace greeter::httpfront
