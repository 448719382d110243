// The connection task: serving one accepted connection, request after request, until it closes.
//
// A connection is a coroutine (serveConnection, in connection.cpp) whose frame holds what lasts
// between requests: the Connection below. It waits for the next request's first bytes, then runs
// one request's task, a short loop of named steps in which each wait is a net::Task:
//
//   readRequest       read and parse the request line and header block (or refuse the request)
//   checkExpectation  an Expect other than 100-continue gets the 417 instead of routing
//   route             the handler or a built-in reply (OPTIONS * first discards its small body)
//   commit            the header commit, with the pre-reply discard of an unread body
//   sendReply         the framed reply to the socket, waiting for writability as needed
//   drain             the post-reply drain of a body nobody read
//   endingOf          reuse, or close (lingering after a body too long to read through)
//
// The three body discards are one routine with a limit (discardBody). The request's task holds
// the per-request state (lent by the worker's pool) and its frame comes from the worker's frame
// pool, so a connection waiting for its next request holds only its socket, its readiness and two
// empty buffers, and a request allocates nothing once the pools are warm.
#pragma once

#include "net/fd.h"
#include "net/frame_pool.h"
#include "net/reactor.h"
#include "net/stream.h"
#include "serve/worker.h"

namespace greeter::serve {

// What one request leaves for the next on its connection.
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
