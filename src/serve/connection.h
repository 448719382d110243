// The connection task: serving one accepted connection, request after request, until it closes.
//
// A connection's task is a coroutine (serveConnection, in connection.cpp) whose frame holds the
// Connection below while the connection has work. Between requests it holds nothing: when a reply
// is out and nothing more has arrived, the task parks the socket with the one bit the next request
// needs (the reactor's SocketSlot keeps both) and ends; the socket's next readable event starts a
// new task, as its first did. Each request runs as a short sequence of named steps:
//
//   readRequest         read and parse the request line and header block, or refuse the request
//                       (its reply is then the raw rejection, and the steps up to emitReply go)
//   checkExpectation    an Expect other than 100-continue gets the 417 instead of routing
//   route               the handler or a built-in reply (OPTIONS * first discards a small body)
//   commit              the header commit, with the pre-reply discard of an unread body
//   emitReply           the reply as decided, written into the worker's reply scratch
//   sendReply           the reply to the socket, waiting for writability as needed
//   drain               the post-reply drain of a body nobody read
//   the ending          reuse, or close (lingering where a step said so), read once
//
// Every step that has a say in how the connection goes on makes the reply's ending stricter
// (http1::Ending, kept with the reply); nothing else decides it. A step does what it can without
// waiting; one that must wait goes on in a net::Task whose frame comes from the worker's frame
// pool, as the connection's own frame does (net::nowOrLater), so each is written once. The three
// body discards are one step with a limit (BodyDiscard). The request state is lent by the
// worker's pool for the span of the task (RequestLease), so a request allocates nothing once the
// pools are warm.
#pragma once

#include "net/fd.h"
#include "net/frame_pool.h"
#include "net/reactor.h"
#include "net/stream.h"
#include "serve/worker.h"

#include <cstdint>
#include <utility>

namespace greeter::serve {

// A connection while its task runs: its byte stream over the reactor's slot, and what one request
// tells the parsing of the next. When it goes, the slot is parked (park() was called: the socket
// stays, with the after-POST bit) or released (the socket closes).
struct Connection {
    Connection(Worker &owner, net::SocketSlot &socketSlot)
        : worker(owner), slot(socketSlot), stream(owner, socketSlot), afterPost((socketSlot.kept & kAfterPost) != 0) {}
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection() {
        releaseRoom();
        if (parked) {
            slot.kept = afterPost ? kAfterPost : 0;
            worker.reactor.park(slot);
            return;
        }
        worker.reactor.release(slot);
    }

    // The connection's tasks take their frames from here.
    net::FramePool &framePool() { return worker.frames; }

    // The task ends with nothing to do; the socket waits in its slot for its next request.
    void park() { parked = true; }

    // The memory budget's room granted for building the current reply (net::Stream::reserveRoom).
    void releaseRoom() {
        if (room > 0)
            stream.releaseRoom(std::exchange(room, 0));
    }

    static constexpr std::uint8_t kAfterPost = 1; // in the slot's kept bits

    Worker &worker;
    net::SocketSlot &slot;
    net::Stream stream;
    bool afterPost;        // the previous request's method was POST
    bool parked = false;   // park() was called
    std::int64_t room = 0; // bytes of the memory budget granted until the reply is framed and sent
};

// Starts a task serving slot's connection on the worker's reactor thread: at its first event and
// whenever it has a request again after being parked (a net::SocketStarter, with the Worker as
// its context).
void startConnection(net::Reactor &reactor, net::SocketSlot &slot, void *worker);

} // namespace greeter::serve
