#include "serve/connection.h"

#include "net/task.h"

#include <cerrno>
#include <sys/socket.h>

namespace greeter::serve {

using http1::BodyKind;
using http1::DiscardOutcome;
using http1::ExpectKind;
using http1::parseRequest;
using http1::ParseResult;
using http1::ParserState;
using http1::ParseStatus;
using http1::rejectionReply;
using http1::RejectKind;
using http1::Request;
using http1::Response;
using routing::dispatch;
using routing::DispatchKind;
using routing::Handler;
using routing::sendBuiltinReply;
namespace {

constexpr std::size_t kUnreadBodyLimit = 262144;                             // bytes discarded on the handler's behalf
constexpr std::size_t kOptionsBodyLimit = routing::kOptionsBodyDiscardLimit; // bytes of an OPTIONS * body
constexpr std::int64_t kLingerMs = 500;                                      // pause between shutdown and close
constexpr std::size_t kReadChunk = net::BufferPool::kBlockSize / 2;

} // namespace

Connection::~Connection() {
    input_.releaseIfEmpty(worker_.buffers);
    output_.releaseIfEmpty(worker_.buffers);
    endRequest();
    worker_.liveConnections.fetch_sub(1, std::memory_order_relaxed);
}

RequestState &Connection::beginRequest() {
    if (!state_)
        state_ = worker_.requestStates.take();
    return *state_;
}

void Connection::endRequest() {
    if (state_)
        worker_.requestStates.give(std::move(state_));
}

ReadOutcome Connection::readSome() {
    if (inputEnded_)
        return ReadOutcome::ended;
    input_.reserve(worker_.buffers, kReadChunk);
    std::size_t want = input_.writable();
    ssize_t n = ::recv(socket_.get(), input_.writePointer(), want, 0);
    if (n > 0) {
        input_.commit(static_cast<std::size_t>(n));
        movedSinceWait_ += static_cast<std::size_t>(n);
        // Edge-triggered: a short read means the socket is drained, unless the peer has closed,
        // whose end of stream was reported with the same edge and is still to be read.
        if (static_cast<std::size_t>(n) < want && !io_.peerClosed)
            io_.readable = false;
        return ReadOutcome::data;
    }
    if (n == 0) {
        inputEnded_ = true;
        return ReadOutcome::ended;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        io_.readable = false;
        input_.releaseIfEmpty(worker_.buffers); // the wait may be long: hold no empty buffer
        return ReadOutcome::wouldBlock;
    }
    if (errno == EINTR)
        return ReadOutcome::wouldBlock;
    return ReadOutcome::failed;
}

SendOutcome Connection::sendSome() {
    while (!output_.empty()) {
        ssize_t n = ::send(socket_.get(), output_.data(), output_.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            output_.consume(static_cast<std::size_t>(n));
            output_.releaseConsumed();
            movedSinceWait_ += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            io_.writable = false;
            return SendOutcome::wouldBlock;
        }
        return SendOutcome::failed;
    }
    output_.releaseIfEmpty(worker_.buffers);
    return SendOutcome::done;
}

SendOutcome Connection::send(std::string_view bytes) {
    if (output_.empty() && io_.writable) {
        while (!bytes.empty()) {
            ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                movedSinceWait_ += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                io_.writable = false;
                break;
            }
            return SendOutcome::failed;
        }
        if (bytes.empty())
            return SendOutcome::done;
    }
    output_.append(worker_.buffers, bytes);
    return SendOutcome::wouldBlock;
}

void Connection::releaseIdleBuffers() {
    input_.releaseIfEmpty(worker_.buffers);
    output_.releaseIfEmpty(worker_.buffers);
    endRequest();
}

void Connection::shutdownSending() {
    ::shutdown(socket_.get(), SHUT_WR);
}

namespace {

// Serves one connection: each request in turn, until the connection ends.
// ready is read only before the first suspension, while the reactor still holds it: a reference
// takes less of the coroutine frame (which an idle connection keeps) than a copy.
net::DetachedTask serveConnection(Worker &worker, net::Fd socket, const net::IoState &ready) {
    Connection c(worker, std::move(socket), ready);
    net::Reactor &reactor = c.reactor();

    for (;;) {
        // Awaiting a request, without time limit, and without request state until its first bytes.
        c.releaseIdleBuffers();
        // Pipelined requests are served one after another without a wait in between: after a
        // fair share of work the reactor's other connections go first.
        if (!c.input().empty() && !co_await c.yieldIfOwed())
            co_return;
        if (c.input().empty() && !c.inputEnded()) {
            ReadOutcome o;
            while ((o = co_await c.readMore()) == ReadOutcome::wouldBlock) {
            }
            if (o == ReadOutcome::failed)
                co_return; // a failed read ends the connection without a reply
        }
        RequestState &state = c.beginRequest();
        state.parser = ParserState{};
        ParseResult parsed{};
        for (;;) {
            parsed = parseRequest(c.input().readable(), c.inputEnded(), c.afterPost, state.parser, state.request);
            if (parsed.status != ParseStatus::incomplete)
                break;
            if (c.inputEnded())
                co_return; // the parser decides every ended input; never spin on one
            ReadOutcome o;
            while ((o = co_await c.readMore()) == ReadOutcome::wouldBlock) {
            }
            if (o == ReadOutcome::failed)
                co_return; // a failed read ends the connection without a reply
        }
        if (parsed.status == ParseStatus::endWithoutReply)
            co_return;
        if (parsed.status == ParseStatus::rejected) {
            SendOutcome s = c.send(rejectionReply(parsed.rejection));
            while (s == SendOutcome::wouldBlock)
                s = co_await c.flush();
            if (parsed.rejection == RejectKind::headerTooLarge && s == SendOutcome::done) {
                c.shutdownSending();
                if (c.claim())
                    co_await reactor.sleep(kLingerMs);
            }
            co_return;
        }
        c.input().consume(parsed.consumed);

        const Request &request = state.request;
        c.afterPost = request.method == "POST";
        state.body.start(request.body);
        bool continueWrapped =
            request.expect == ExpectKind::continue100 && request.atLeast11() && request.body.declaresBody();
        Response &response = state.response;
        response.reset(request, continueWrapped, worker.bodyScratch);

        // Expectation check, then routing.
        bool alwaysPlainClose = false;
        if (request.expect == ExpectKind::unsupported) {
            response.setHeader("Connection", "close");
            response.setStatus(417);
            alwaysPlainClose = true;
        } else {
            Handler handler = nullptr;
            switch (dispatch(request, state.builtin, handler)) {
            case DispatchKind::handler:
                if (handler != nullptr)
                    handler(response, request);
                break;
            case DispatchKind::builtinReply:
                sendBuiltinReply(state.builtin, response);
                break;
            case DispatchKind::optionsAsterisk: {
                // Up to 4,096 bytes of a body are read and thrown away; a longer one closes.
                std::size_t discarded = 0;
                while (!state.body.finished() && !state.body.failed() && discarded <= kOptionsBodyLimit) {
                    c.input().consume(
                        state.body.discard(c.input().readable(), kOptionsBodyLimit + 1 - discarded, discarded));
                    if (state.body.finished() || state.body.failed() || discarded > kOptionsBodyLimit)
                        break;
                    ReadOutcome o;
                    while ((o = co_await c.readMore()) == ReadOutcome::wouldBlock) {
                    }
                    if (o != ReadOutcome::data)
                        state.body.fail();
                }
                if (discarded > kOptionsBodyLimit) {
                    state.builtin.addConnectionClose();
                    response.markBodyLimit();
                }
                sendBuiltinReply(state.builtin, response);
                break;
            }
            }
        }
        response.finishHandler();
        // A large reply is built in two long steps, the body and then its framing and sending:
        // the other connections may go in between. Everything so far is the connection's own.
        c.countWork(response.bodySize());
        if (!co_await c.yieldIfOwed())
            co_return;

        // Header commit, with the pre-reply discard of an unread body in its middle.
        DiscardOutcome discard = DiscardOutcome::notNeeded;
        if (response.commit() && !state.body.finished() && !state.body.failed()) {
            if (state.body.kind() == BodyKind::contentLength &&
                state.body.unreadLength() >= static_cast<std::int64_t>(kUnreadBodyLimit)) {
                discard = DiscardOutcome::tooLarge;
            } else {
                std::size_t discarded = 0;
                for (;;) {
                    c.input().consume(
                        state.body.discard(c.input().readable(), kUnreadBodyLimit + 1 - discarded, discarded));
                    if (state.body.finished()) {
                        discard = DiscardOutcome::completed;
                        break;
                    }
                    if (state.body.failed()) {
                        discard = DiscardOutcome::failed;
                        break;
                    }
                    if (discarded > kUnreadBodyLimit) {
                        discard = DiscardOutcome::tooLarge;
                        break;
                    }
                    ReadOutcome o;
                    while ((o = co_await c.readMore()) == ReadOutcome::wouldBlock) {
                    }
                    if (o != ReadOutcome::data) {
                        state.body.fail();
                        discard = DiscardOutcome::failed;
                        break;
                    }
                }
            }
        }
        response.applyDiscard(discard);
        std::string &reply = worker.replyScratch;
        reply.clear();
        response.emit(worker.currentDate(), reply);
        state.releaseLargeStorage();
        c.input().shrink(worker.buffers);
        SendOutcome sent = c.send(reply);
        worker.trimScratch(); // what the socket did not take is in the connection's own buffer now
        while (sent == SendOutcome::wouldBlock)
            sent = co_await c.flush();
        if (sent == SendOutcome::failed)
            co_return; // a failed write forbids reuse; nothing is logged

        // Post-reply drain of a body nobody read.
        bool drainStoppedEarly = false;
        if (!state.body.finished() && !state.body.failed() && !response.marks().bodyLimit) {
            bool skip = state.body.kind() == BodyKind::contentLength && response.asksClose();
            if (!skip && state.body.kind() == BodyKind::contentLength &&
                state.body.unreadLength() > static_cast<std::int64_t>(kUnreadBodyLimit)) {
                drainStoppedEarly = true;
            } else if (!skip) {
                std::size_t discarded = 0;
                for (;;) {
                    c.input().consume(
                        state.body.discard(c.input().readable(), kUnreadBodyLimit - discarded, discarded));
                    if (discarded >= kUnreadBodyLimit) {
                        drainStoppedEarly = true;
                        break;
                    }
                    if (state.body.finished() || state.body.failed())
                        break;
                    ReadOutcome o;
                    while ((o = co_await c.readMore()) == ReadOutcome::wouldBlock) {
                    }
                    if (o != ReadOutcome::data) {
                        state.body.fail();
                        break;
                    }
                }
            }
        }

        // Reuse, or close: lingering after a body too long to read through.
        bool reuse = !response.marks().close && !drainStoppedEarly && !state.body.failed() && state.body.finished();
        if (reuse)
            continue;
        if (!alwaysPlainClose && (response.marks().bodyLimit || drainStoppedEarly)) {
            c.shutdownSending();
            if (c.claim())
                co_await reactor.sleep(kLingerMs);
        }
        co_return;
    }
}

} // namespace

void startConnection(net::Reactor &, net::Fd socket, const net::IoState &ready, void *worker) {
    serveConnection(*static_cast<Worker *>(worker), std::move(socket), ready);
}

} // namespace greeter::serve
