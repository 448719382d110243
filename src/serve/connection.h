// The connection task: serving one accepted connection, request after request, until it closes.
//
// A connection is a coroutine (serveConnection, in connection.cpp) whose frame holds the
// Connection below. Between requests it holds nothing else: no request state, no buffer, no task
// frame; it waits for its socket to become readable (the one idle point). Each request then runs
// as a short sequence of named steps:
//
//   readRequest       read and parse the request line and header block (or refuse the request)
//   checkExpectation  an Expect other than 100-continue gets the 417 instead of routing
//   route             the handler or a built-in reply (OPTIONS * first discards a small body)
//   commit            the header commit, with the pre-reply discard of an unread body
//   sendReply         the framed reply to the socket, waiting for writability as needed
//   drain             the post-reply drain of a body nobody read
//   endingOf          reuse, or close (lingering after a body too long to read through)
//
// A step does what it can without waiting; one that must wait hands over to a net::Task whose
// frame comes from the worker's frame pool. The three body discards are one routine with a limit
// (discardNow, discardLater). The request's state is lent by the worker's pool for the span of
// the request (RequestLease), so a request allocates nothing once the pools are warm.
#pragma once

#include "net/fd.h"
#include "net/frame_pool.h"
#include "net/reactor.h"
#include "net/stream.h"
#include "serve/worker.h"

namespace greeter::serve {

// What lasts between the requests of a connection: its byte stream, and what one request tells
// the parsing of the next.
struct Connection {
    Connection(Worker &owner, net::Fd socket, const net::IoState &ready)
        : worker(owner), stream(owner, std::move(socket), ready) {}
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection() { worker.liveConnections.fetch_sub(1, std::memory_order_relaxed); }

    // The connection's tasks take their frames from here.
    net::FramePool &framePool() { return worker.frames; }

    Worker &worker;
    net::Stream stream;
    bool afterPost = false; // the previous request's method was POST
};

// Starts serving an adopted connection on the worker's reactor thread; owns socket from then on
// (a net::ConnectionStarter, with the Worker as its context).
void startConnection(net::Reactor &reactor, net::Fd socket, const net::IoState &ready, void *worker);

} // namespace greeter::serve
