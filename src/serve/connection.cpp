#include "serve/connection.h"

#include "net/task.h"
#include "serve/request_state.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace greeter::serve {

using http1::BodyKind;
using http1::BodyReader;
using http1::DiscardOutcome;
using http1::ExpectKind;
using http1::parseRequest;
using http1::ParseResult;
using http1::ParserState;
using http1::ParseStatus;
using http1::RejectKind;
using http1::Request;
using net::ReadOutcome;
using net::SendOutcome;
using net::Task;
using routing::dispatch;
using routing::DispatchKind;
using routing::Handler;
using routing::sendBuiltinReply;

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

// How a connection goes on after a reply.
enum class EndingKind { reuse, close, closeLingering };

// The one body discard: reads the unread request body out of the input and throws it away, at
// most maxData bytes of its data. Its outcome: true when it stopped after maxData bytes (the body
// may go on), false when the body ended within them (body.finished()) or failed (body.failed():
// malformed, or the input ended or failed first). discardNow() goes as far as the input allows
// without waiting (its outcome, or nothing yet); discardLater() goes on from there, waiting for
// input as often as needed.
struct BodyDiscard {
    BodyReader &body;
    std::size_t maxData;
    std::size_t discarded = 0; // bytes of body data so far
};

std::optional<bool> discardNow(Connection &c, BodyDiscard &d) {
    net::IoBuffer &input = c.stream.input();
    for (;;) {
        input.consume(d.body.discard(input.readable(), d.maxData - d.discarded, d.discarded));
        if (d.discarded == d.maxData)
            return true;
        if (d.body.finished() || d.body.failed())
            return false;
        const ReadOutcome read = c.stream.readNow();
        if (read == ReadOutcome::wouldBlock)
            return std::nullopt;
        if (read != ReadOutcome::data) {
            d.body.fail();
            return false;
        }
    }
}

Task<bool> discardLater(Connection &c, BodyDiscard d) {
    for (;;) {
        const ReadOutcome read = co_await c.stream.receive();
        if (read != ReadOutcome::data) {
            d.body.fail();
            co_return false;
        }
        const std::optional<bool> stopped = discardNow(c, d);
        if (stopped)
            co_return *stopped;
    }
}

ParseResult parseBuffered(Connection &c, RequestState &s) {
    return parseRequest(c.stream.input().readable(), c.stream.inputEnded(), c.afterPost, s.parser, s.request);
}

// Reading a request that has not all arrived yet.
Task<ParseResult> readRequestLater(Connection &c, RequestState &s) {
    for (;;) {
        const ReadOutcome read = co_await c.stream.receive();
        if (read == ReadOutcome::failed)
            co_return ParseResult{ParseStatus::endWithoutReply}; // ends the connection without a reply
        const ParseResult parsed = parseBuffered(c, s);
        if (parsed.status != ParseStatus::incomplete)
            co_return parsed;
        if (c.stream.inputEnded())
            co_return ParseResult{ParseStatus::endWithoutReply}; // the parser decides every ended input
    }
}

// Reads the request at the front of the input: its line and header block parsed (complete),
// refused (rejected), or no request at all (endWithoutReply: the input ended before one, or
// reading failed). The first read is due at once: the connection waited for the socket to be
// readable before its request began.
Task<ParseResult> readRequest(Connection &c, RequestState &s) {
    s.parser = ParserState{};
    if (c.stream.input().empty() && c.stream.readNow() == ReadOutcome::failed)
        return net::ready(ParseResult{ParseStatus::endWithoutReply});
    for (;;) {
        const ParseResult parsed = parseBuffered(c, s);
        if (parsed.status != ParseStatus::incomplete)
            return net::ready(parsed);
        // The parser decides every ended input; never spin on one.
        if (c.stream.inputEnded())
            return net::ready(ParseResult{ParseStatus::endWithoutReply});
        const ReadOutcome read = c.stream.readNow();
        if (read == ReadOutcome::wouldBlock)
            return readRequestLater(c, s);
        if (read == ReadOutcome::failed)
            return net::ready(ParseResult{ParseStatus::endWithoutReply});
    }
}

// Sends bytes in full, waiting for the socket as often as needed: done or failed.
Task<SendOutcome> sendReply(Connection &c, std::string_view bytes) {
    const SendOutcome sent = c.stream.send(bytes);
    c.worker.trimScratch(); // what the socket did not take is in the stream's own buffer now
    if (sent != SendOutcome::wouldBlock)
        return net::ready(sent);
    return c.stream.flush();
}

// A request refused by intake: the raw rejection reply, then the close; after a 431 the close
// lingers, so that the peer can read the reply before its unread bytes reset the connection
// (RFC 9112 9.6).
Task<void> refuse(Connection &c, RejectKind rejection) {
    const SendOutcome sent = co_await sendReply(c, http1::rejectionReply(rejection));
    if (rejection == RejectKind::headerTooLarge && sent == SendOutcome::done)
        co_await c.stream.shutdownAndLinger(kLingerMs);
}

// Takes in a parsed request: its bytes leave the input, and its body and reply begin.
void startReply(Connection &c, RequestState &s, std::size_t consumed) {
    c.stream.input().consume(consumed);
    const Request &request = s.request;
    c.afterPost = request.method == "POST";
    s.body.start(request.body);
    const bool continueWrapped =
        request.expect == ExpectKind::continue100 && request.atLeast11() && request.body.declaresBody();
    s.response.reset(request, continueWrapped, c.worker.bodyScratch);
}

// The expectation check: an expectation other than 100-continue is answered with the 417 reply
// and Connection "close" instead of being routed (RFC 9110 10.1.1). true when the request goes
// on to routing.
bool checkExpectation(RequestState &s) {
    if (s.request.expect != ExpectKind::unsupported)
        return true;
    s.response.setHeader("Connection", "close");
    s.response.setStatus(417);
    return false;
}

// OPTIONS *: up to 4,096 bytes of a body are read and thrown away; a longer one closes.
void answerOptionsAsterisk(RequestState &s, bool longBody) {
    if (longBody) {
        s.builtin.addConnectionClose();
        s.response.markBodyLimit();
    }
    sendBuiltinReply(s.builtin, s.response);
}

Task<void> answerOptionsAsteriskLater(Connection &c, RequestState &s, BodyDiscard discard) {
    const bool longBody = co_await discardLater(c, discard);
    answerOptionsAsterisk(s, longBody);
}

// Routing: the handler, or a built-in reply.
Task<void> route(Connection &c, RequestState &s) {
    Handler handler = nullptr;
    switch (dispatch(s.request, s.builtin, handler)) {
    case DispatchKind::handler:
        if (handler != nullptr)
            handler(s.response, s.request);
        break;
    case DispatchKind::builtinReply:
        sendBuiltinReply(s.builtin, s.response);
        break;
    case DispatchKind::optionsAsterisk: {
        // One byte more than the limit tells a longer body, except where its length already does:
        // then the limit is read and no further byte awaited, which the peer may never send.
        const bool knownLonger = s.body.kind() == BodyKind::contentLength &&
                                 s.body.unreadLength() > static_cast<std::int64_t>(routing::kOptionsBodyDiscardLimit);
        BodyDiscard discard{s.body, routing::kOptionsBodyDiscardLimit + (knownLonger ? 0 : 1)};
        const std::optional<bool> longBody = discardNow(c, discard);
        if (!longBody)
            return answerOptionsAsteriskLater(c, s, discard);
        answerOptionsAsterisk(s, *longBody);
        break;
    }
    }
    return net::ready();
}

// The end of the header commit, and the whole reply framed into the worker's reply scratch. Only
// the body reader and the reply's marks are read after this: the storage of a large request or
// reply goes back now, not held while the reply is sent.
void frameReply(Connection &c, RequestState &s, DiscardOutcome discard) {
    std::string &reply = c.worker.replyScratch;
    reply.clear();
    s.response.applyDiscard(discard);
    s.response.emit(c.worker.currentDate(), reply);
    s.releaseLargeStorage();
    c.stream.shrinkInput();
    // The framed reply goes to the socket, and what it does not take into the counted output
    // buffer, before anything else runs on this thread: the room it needed is given back now.
    c.releaseRoom();
}

// How the pre-reply discard ended, for the rest of the commit.
DiscardOutcome discardOutcome(bool tooLarge, const BodyReader &body) {
    if (tooLarge)
        return DiscardOutcome::tooLarge;
    return body.failed() ? DiscardOutcome::failed : DiscardOutcome::completed;
}

Task<void> commitLater(Connection &c, RequestState &s, BodyDiscard discard) {
    const bool tooLarge = co_await discardLater(c, discard);
    frameReply(c, s, discardOutcome(tooLarge, s.body));
}

// The header commit, with the pre-reply discard of an unread body in its middle: the reply's
// status line goes out only after that discard. A Content-Length body of the limit or more is
// not read at all; of a chunked body, up to one byte more than the limit is read, which tells a
// longer one.
Task<void> commit(Connection &c, RequestState &s) {
    const BodyReader &body = s.body;
    if (!s.response.commit() || body.finished() || body.failed()) {
        frameReply(c, s, DiscardOutcome::notNeeded);
        return net::ready();
    }
    if (body.kind() == BodyKind::contentLength && body.unreadLength() >= static_cast<std::int64_t>(kUnreadBodyLimit)) {
        frameReply(c, s, DiscardOutcome::tooLarge);
        return net::ready();
    }
    BodyDiscard discard{s.body, kUnreadBodyLimit + 1};
    const std::optional<bool> tooLarge = discardNow(c, discard);
    if (!tooLarge)
        return commitLater(c, s, discard);
    frameReply(c, s, discardOutcome(*tooLarge, body));
    return net::ready();
}

// The post-reply drain of a body nobody read: up to 262,144 bytes are read and thrown away. true
// when it stopped early (the limit read, or a Content-Length body with more than that unread),
// which keeps the connection from being reused and makes its close linger.
Task<bool> drain(Connection &c, RequestState &s) {
    BodyReader &body = s.body;
    if (body.finished() || body.failed() || s.response.marks().bodyLimit)
        return net::ready(false);
    if (body.kind() == BodyKind::contentLength) {
        if (s.response.asksClose())
            return net::ready(false); // the connection closes anyway: nothing more is read
        if (body.unreadLength() > static_cast<std::int64_t>(kUnreadBodyLimit))
            return net::ready(true);
    }
    BodyDiscard discard{body, kUnreadBodyLimit};
    const std::optional<bool> stoppedEarly = discardNow(c, discard);
    if (!stoppedEarly)
        return discardLater(c, discard);
    return net::ready(*stoppedEarly);
}

// Reuse, or close. The connection carries the next request only when the reply left it open and
// the request's body was read to its end (RFC 9112 9.3). The close lingers after a body too long
// to read through (RFC 9112 9.6: a close with unread input would reset the connection before the
// peer has read the reply), except after the 417.
EndingKind endingOf(RequestState &s, bool drainStoppedEarly, bool expectationFailed) {
    const http1::ReplyMarks &marks = s.response.marks();
    if (!marks.close && !drainStoppedEarly && !s.body.failed() && s.body.finished())
        return EndingKind::reuse;
    if (!expectationFailed && (marks.bodyLimit || drainStoppedEarly))
        return EndingKind::closeLingering;
    return EndingKind::close;
}

// Serves a connection from its next request on: each request in turn, until the connection ends
// or has nothing to do (then it is parked, and a new task serves its next request).
net::DetachedTask serveConnection(Worker &worker, net::SocketSlot &slot) {
    Connection c(worker, slot);
    for (;;) {
        // Between requests: no request state and no buffer. With nothing more to read now, the
        // socket waits in its slot and this task ends. Pipelined requests (RFC 9112 9.3.2) are
        // served one after another, until the connection has had its fair share of work: then the
        // reactor's other connections go first.
        c.stream.releaseIdleBuffers();
        if (c.stream.idle()) {
            c.park();
            co_return;
        }
        co_await c.stream.yieldIfOwed();

        // One request, from its first bytes to the end of its reply.
        RequestLease lease(worker.requestStates);
        RequestState &s = lease.state();
        const ParseResult parsed = co_await readRequest(c, s);
        if (parsed.status == ParseStatus::endWithoutReply)
            co_return;
        if (parsed.status == ParseStatus::rejected) {
            co_await refuse(c, parsed.rejection);
            co_return;
        }
        startReply(c, s, parsed.consumed);
        if (const std::int64_t room = roomFor(s.request); room > 0) {
            const bool granted = co_await c.stream.reserveRoom(room);
            if (!granted)
                co_return; // shed while it waited
            c.room = room;
        }
        const bool expectationFailed = !checkExpectation(s);
        if (!expectationFailed)
            co_await route(c, s);
        s.response.finishHandler();

        // A large reply is built in two long steps, the body and then its framing and sending:
        // the other connections may go in between. Everything so far is the connection's own work.
        c.stream.countWork(s.response.bodySize());
        co_await c.stream.yieldIfOwed();

        co_await commit(c, s);
        const SendOutcome sent = co_await sendReply(c, worker.replyScratch);
        if (sent == SendOutcome::failed)
            co_return; // a failed write forbids reuse; nothing is logged
        const bool drainStoppedEarly = co_await drain(c, s);

        const EndingKind ending = endingOf(s, drainStoppedEarly, expectationFailed);
        if (ending == EndingKind::closeLingering)
            co_await c.stream.shutdownAndLinger(kLingerMs);
        if (ending != EndingKind::reuse)
            co_return;
    }
}

} // namespace

void startConnection(net::Reactor &, net::SocketSlot &slot, void *worker) {
    serveConnection(*static_cast<Worker *>(worker), slot);
}

} // namespace greeter::serve
