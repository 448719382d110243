#include "serve/connection.h"

#include "net/task.h"
#include "routing/dispatch.h"
#include "serve/request_state.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace greeter::serve {

using http1::BodyKind;
using http1::BodyReader;
using http1::DiscardOutcome;
using http1::Ending;
using http1::EndingKind;
using http1::ExpectKind;
using http1::parseRequest;
using http1::ParseResult;
using http1::ParserState;
using http1::ParseStatus;
using http1::Request;
using net::nowOrLater;
using net::ReadOutcome;
using net::SendOutcome;
using net::Task;
using routing::dispatch;
using routing::DispatchKind;

namespace {

constexpr std::size_t kUnreadBodyLimit = 262144; // bytes of a body discarded on the handler's behalf
constexpr std::int64_t kLingerMs = 500;          // pause between shutdown and close

// Building and framing a reply takes memory that the buffers' count does not see: a greeting of up
// to six bytes for each byte of the path, held once as the body and once framed, besides the
// decoded path. A request whose reply may need a megabyte or more waits for that room in the
// memory budget first, so that many of them at once, on every reactor, cannot take the process
// past its memory.
constexpr std::int64_t kRoomPerTargetByte = 13;
constexpr std::int64_t kRoomFrom = std::int64_t{1} << 20;

std::int64_t roomFor(const Request &request) {
    const std::int64_t room = kRoomPerTargetByte * static_cast<std::int64_t>(request.target.size());
    return room >= kRoomFrom ? room : 0;
}

// --- The steps that wait for input ----------------------------------------------------------------
// Each goes as far as the buffered and readable input allows, and waits for more when it must
// (net::nowOrLater): a request that arrived whole makes no frame.

// Reading the request at the front of the input: its line and header block parsed (complete),
// refused (rejected), or no request at all (endWithoutReply: the input ended before one, or
// reading failed).
struct ReadRequest {
    Connection &c;
    RequestState &s;
    bool fresh = true; // bytes may have come since the last parse

    std::optional<ParseResult> attempt() {
        for (;;) {
            // With nothing buffered the first read is due at once: the connection waited for the
            // socket to be readable before its request began.
            if (fresh && (!c.stream.input().empty() || c.stream.inputEnded())) {
                const ParseResult parsed =
                    parseRequest(c.stream.input().readable(), c.stream.inputEnded(), c.afterPost, s.parser, s.request);
                if (parsed.status != ParseStatus::incomplete)
                    return parsed;
                if (c.stream.inputEnded()) // the parser decides every ended input; never spin on one
                    return ParseResult{ParseStatus::endWithoutReply};
                fresh = false;
            }
            switch (c.stream.readNow()) {
            case ReadOutcome::data:
            case ReadOutcome::ended:
                fresh = true;
                continue;
            case ReadOutcome::failed:
                return ParseResult{ParseStatus::endWithoutReply}; // ends the connection without a reply
            case ReadOutcome::wouldBlock:
                return std::nullopt;
            }
        }
    }
    net::Stream::InputAwaiter wait() { return c.stream.awaitInput(); }
};

Task<ParseResult> readRequest(Connection &c, RequestState &s) {
    s.parser = ParserState{};
    return nowOrLater(c.framePool(), ReadRequest{c, s});
}

// The one body discard: reads the unread request body out of the input and throws it away, at
// most maxData bytes of its data. Its result: true when it stopped after maxData bytes (the body
// may go on), false when the body ended within them (body.finished()) or failed (body.failed():
// malformed, or the input ended or failed first).
struct BodyDiscard {
    Connection &c;
    BodyReader &body;
    std::size_t maxData;
    std::size_t discarded = 0; // bytes of body data so far

    std::optional<bool> attempt() {
        net::IoBuffer &input = c.stream.input();
        for (;;) {
            input.consume(body.discard(input.readable(), maxData - discarded, discarded));
            if (discarded == maxData)
                return true;
            if (body.finished() || body.failed())
                return false;
            const ReadOutcome read = c.stream.readNow();
            if (read == ReadOutcome::wouldBlock)
                return std::nullopt;
            if (read != ReadOutcome::data) {
                body.fail();
                return false;
            }
        }
    }
    net::Stream::InputAwaiter wait() { return c.stream.awaitInput(); }
};

// The pre-reply discard as its outcome for the header commit.
struct PreReplyDiscard {
    BodyDiscard discard;

    std::optional<DiscardOutcome> attempt() {
        const std::optional<bool> tooLarge = discard.attempt();
        if (!tooLarge)
            return std::nullopt;
        if (*tooLarge)
            return DiscardOutcome::tooLarge;
        return discard.body.failed() ? DiscardOutcome::failed : DiscardOutcome::completed;
    }
    net::Stream::InputAwaiter wait() { return discard.wait(); }
};

// --- The other steps --------------------------------------------------------------------------------

// Takes in a parsed request: its bytes leave the input, and its body and reply begin.
void startReply(Connection &c, RequestState &s, std::size_t consumed) {
    c.stream.input().consume(consumed);
    if (s.holdsLargeRequest())
        c.stream.holdAlso(s.countLargeRequest(c.worker.reactor.memory()));
    const Request &request = s.request;
    c.afterPost = request.method == "POST";
    s.body.start(request.body);
    const bool continueWrapped =
        request.expect == ExpectKind::continue100 && request.atLeast11() && request.body.declaresBody();
    s.response.reset(request, continueWrapped, c.worker.bodyScratch);
}

// The expectation check: an expectation other than 100-continue is answered with the 417 reply
// and Connection "close" instead of being routed (RFC 9110 10.1.1). The close after it never
// lingers: a client that states an expectation holds its body back until it has the answer, so
// what the drain leaves unread was never sent. true when the request goes on to routing.
bool checkExpectation(RequestState &s) {
    if (s.request.expect != ExpectKind::unsupported)
        return true;
    s.response.setHeader("Connection", "close");
    s.response.setStatus(417);
    s.response.ending().atLeast(EndingKind::closeAtOnce);
    return false;
}

// Routing: the handler, or a built-in reply, written into the response. true for OPTIONS *, whose
// reply comes after the discard of its body (answerOptionsAsterisk).
bool route(RequestState &s) {
    return dispatch(s.request, s.response, s.redirect) == DispatchKind::optionsAsterisk;
}

// OPTIONS *: up to 4,096 bytes of a body are read and thrown away first. One byte more than that
// tells a longer body, except where its length already does: then the limit is read and no
// further byte awaited, which the peer may never send.
Task<bool> discardOptionsBody(Connection &c, RequestState &s) {
    const bool knownLonger = s.body.kind() == BodyKind::contentLength &&
                             s.body.unreadLength() > static_cast<std::int64_t>(routing::kOptionsBodyDiscardLimit);
    return nowOrLater(c.framePool(), BodyDiscard{c, s.body, routing::kOptionsBodyDiscardLimit + (knownLonger ? 0 : 1)});
}

// A longer body is never read through: the reply says close, and the close lingers.
void answerOptionsAsterisk(RequestState &s, bool longBody) {
    routing::answerOptionsAsterisk(s.response, longBody);
    if (longBody)
        s.response.ending().atLeast(EndingKind::closeAfterLinger);
}

// The pre-reply discard of an unread body, for a commit that asks for it: the reply's status line
// goes out only after it. A Content-Length body of the limit or more is not read at all; of a
// chunked body, up to one byte more than the limit is read, which tells a longer one.
Task<DiscardOutcome> discardBeforeReply(Connection &c, RequestState &s) {
    const BodyReader &body = s.body;
    if (body.finished() || body.failed())
        return net::ready(DiscardOutcome::notNeeded);
    if (body.kind() == BodyKind::contentLength && body.unreadLength() >= static_cast<std::int64_t>(kUnreadBodyLimit))
        return net::ready(DiscardOutcome::tooLarge);
    return nowOrLater(c.framePool(), PreReplyDiscard{BodyDiscard{c, s.body, kUnreadBodyLimit + 1}});
}

// The reply as decided, written into the worker's reply scratch. Only the body reader and the
// reply's ending are read after this: the storage of a large request or reply goes back now, not
// held while the reply is sent.
void emitReply(Connection &c, RequestState &s) {
    s.response.emit(c.worker.currentDate(), c.worker.replyScratch.start(c.stream.heldOutside()));
    s.releaseLargeStorage();
    if (s.counted != 0) {
        s.uncountLargeRequest(c.worker.reactor.memory());
        c.stream.holdAlso(0);
    }
    c.stream.shrinkInput();
    // The reply goes to the socket, and what it does not take into the counted output buffer,
    // before anything else runs on this thread: the room it needed is given back now.
    c.releaseRoom();
}

// Replies held back for the requests behind them: at most one buffer block's worth, so that a
// connection's output stays small while it goes through many pipelined requests.
constexpr std::size_t kHeldReplies = net::BufferPool::kBlockSize;

// Sends the reply in the reply scratch in full, waiting for the socket as often as needed: done
// or failed. A reply that leaves the connection open while more input waits is held back instead,
// to leave in one send with the replies to the requests that are already in (RFC 9112 9.3.2):
// the replies held stay in the scratch, the next one is written after them, and the stream sends
// them before it waits for anything.
Task<SendOutcome> sendReply(Connection &c, RequestState &s) {
    const std::string_view replies = c.worker.replyScratch.take(); // those held, then this one
    const bool held = !c.stream.heldOutside().empty();
    if (!c.stream.input().empty() && !s.response.ending().closes() &&
        c.stream.pendingOutput() - c.stream.heldOutside().size() + replies.size() <= kHeldReplies) {
        c.stream.hold(replies);
        return net::ready(SendOutcome::done);
    }
    if (held)
        c.stream.hold({}); // they leave with this one
    const SendOutcome sent = c.stream.send(replies);
    c.worker.trimScratch(); // what the socket did not take is in the stream's own buffer now
    if (sent != SendOutcome::wouldBlock)
        return net::ready(sent);
    return c.stream.flush();
}

// The post-reply drain of a body nobody read: up to 262,144 bytes are read and thrown away. true
// when it stopped early (the limit read, or a Content-Length body with more than that unread).
Task<bool> drain(Connection &c, RequestState &s) {
    BodyReader &body = s.body;
    if (body.finished() || body.failed() || s.response.ending().lingers())
        return net::ready(false);
    if (body.kind() == BodyKind::contentLength) {
        // A request that says it is the connection's last gives up reuse itself, which is all the
        // drain reads for: its peer sends nothing after it and does not look for more, so nothing
        // of its body is read, and the connection closes without waiting for it. (A chunked body
        // is read on: its own end, not a length, says where the request ends.)
        if (s.response.isLastRequest())
            return net::ready(false);
        if (body.unreadLength() > static_cast<std::int64_t>(kUnreadBodyLimit))
            return net::ready(true);
    }
    return nowOrLater(c.framePool(), BodyDiscard{c, body, kUnreadBodyLimit});
}

// What the drain leaves for the ending. The connection carries the next request only when the
// request's body was read to its end (RFC 9112 9.3); a drain that stopped early left input unread,
// so the close lingers (RFC 9112 9.6).
void endAfterDrain(RequestState &s, bool stoppedEarly) {
    Ending &ending = s.response.ending();
    if (stoppedEarly)
        ending.atLeast(EndingKind::closeAfterLinger);
    if (s.body.failed() || !s.body.finished())
        ending.atLeast(EndingKind::close);
}

// Serves a connection from its next request on: each request in turn, until the connection ends
// or has nothing to do (then it is parked, and a new task serves its next request).
net::DetachedTask serveConnection(Worker &worker, net::SocketSlot &slot) {
    Connection c(worker, slot);
    // One request state serves the requests of this task one after another; it goes back to the
    // pool with the task.
    RequestLease lease(worker.requestStates);
    RequestState &s = lease.state();
    for (;;) {
        // Between requests: no buffer. With nothing more to read now, the socket waits in its slot
        // and this task ends. Pipelined requests (RFC 9112 9.3.2) are served one after another,
        // until the connection has had its fair share of work: then the reactor's other
        // connections go first.
        c.stream.releaseIdleBuffers();
        if (c.stream.idle()) {
            c.park();
            co_return;
        }
        co_await c.stream.yieldIfOwed();

        // One request, from its first bytes to the end of its reply.
        s.begin();
        const ParseResult parsed = co_await readRequest(c, s);
        if (parsed.status == ParseStatus::endWithoutReply) {
            if (c.stream.pendingOutput() > 0)
                co_await c.stream.flush(); // the replies held back, before the close
            co_return;
        }
        if (parsed.status == ParseStatus::rejected) {
            s.response.reject(parsed.rejection);
            s.body.start({}); // nothing more of a refused request is read
        } else {
            startReply(c, s, parsed.consumed);
            if (const std::int64_t room = roomFor(s.request); room > 0) {
                const bool granted = co_await c.stream.reserveRoom(room);
                if (!granted)
                    co_return; // shed while it waited
                c.room = room;
            }
            if (checkExpectation(s) && route(s)) {
                const bool longBody = co_await discardOptionsBody(c, s);
                answerOptionsAsterisk(s, longBody);
            }
            s.response.finishHandler();

            // A large reply is built in two long steps, the body and then its framing and sending:
            // the other connections may go in between. Everything so far is the connection's own work.
            c.stream.countWork(s.response.bodySize());
            co_await c.stream.yieldIfOwed();

            if (s.response.commit()) {
                const DiscardOutcome discard = co_await discardBeforeReply(c, s);
                s.response.applyDiscard(discard);
            }
        }
        emitReply(c, s);
        const SendOutcome sent = co_await sendReply(c, s);
        if (sent == SendOutcome::failed)
            co_return; // a failed write forbids reuse; nothing is logged
        const bool drainStoppedEarly = co_await drain(c, s);
        endAfterDrain(s, drainStoppedEarly);

        // The ending, read once the reply is out: reuse, or close (lingering where decided so),
        // after the replies held back.
        const Ending ending = s.response.ending();
        if (ending.closes() && c.stream.pendingOutput() > 0) {
            const SendOutcome flushed = co_await c.stream.flush();
            if (flushed == SendOutcome::failed)
                co_return;
        }
        if (ending.lingers())
            co_await c.stream.shutdownAndLinger(kLingerMs);
        if (ending.closes())
            co_return;
    }
}

} // namespace

void startConnection(net::Reactor &, net::SocketSlot &slot, void *worker) {
    serveConnection(*static_cast<Worker *>(worker), slot);
}

} // namespace greeter::serve
