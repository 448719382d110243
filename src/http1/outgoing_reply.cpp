#include "http1/outgoing_reply.h"

#include "http1/field_tokens.h"
#include "http1/sniff.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <optional>
#include <utility>

namespace greeter::http1 {

// The request's wishes about persistence (RFC 9112 section 9.3), from its Connection lines: the
// last request says so with "close" (RFC 9112 section 9.6); HTTP/1.0 closes unless it lists
// "keep-alive" (RFC 9112 appendix C.2.2). Without a Connection line only the version counts.
[[gnu::always_inline]] inline void OutgoingReply::readConnectionLines(const Request &request) {
    const auto end = request.fields.end();
    auto first = request.fields.begin();
    while (first != end && first->name != "Connection")
        ++first;
    if (first == end) [[likely]] {
        lastRequest_ = closeByRequest_ = !atLeast11_;
        keepAlive10_ = false;
        return;
    }
    readConnectionLines(request, first);
}

// The lines from the first Connection line on.
[[gnu::noinline]] void OutgoingReply::readConnectionLines(const Request &request,
                                                          std::vector<HeaderField>::const_iterator first) {
    bool listsClose = false, listsKeepAlive = false;
    for (auto f = first; f != request.fields.end(); ++f) {
        if (f->name != "Connection")
            continue;
        listsClose = listsClose || listsToken(f->value, "close");
        // Only asked for below HTTP/1.1.
        listsKeepAlive = listsKeepAlive || (!atLeast11_ && listsToken(f->value, "keep-alive"));
    }
    lastRequest_ = listsClose || (!atLeast11_ && !listsKeepAlive);
    closeByRequest_ = lastRequest_ || namesToken(first->value, "close");
    keepAlive10_ = request.major == 1 && request.minor == 0 && namesToken(first->value, "keep-alive");
}

void OutgoingReply::reset(const Request &request, bool continueWrapped, text::ByteBuffer &scratch) {
    request_ = &request;
    scratch_ = &scratch;
    isHead_ = request.method == "HEAD";
    atLeast11_ = request.atLeast11();
    continueWrapped_ = continueWrapped;
    readConnectionLines(request);

    // 200 unless the handler sets another status before its first write. Most replies are 200 in
    // the version of the one before: that status line stays.
    static constexpr StatusLine kOk[] = {{false, 200, reasonPhrase(200)}, {true, 200, reasonPhrase(200)}};
    const HeldStatusLine okLine = atLeast11_ ? HeldStatusLine::ok11 : HeldStatusLine::ok10;
    if (heldStatusLine_ != okLine) {
        reply_.statusLine = kOk[atLeast11_];
        heldStatusLine_ = okLine;
    }
    wroteBody_ = false;
    fields_.clear();
    fieldBytes_.clear();
    body_.clear();
    buffered_ = 0;
    laterPieces_.clear();
    sampleTaken_ = false;
    wholeBodySampled_ = false;
    sampleLength_ = 0;
    reply_.ending = Ending{}; // the rest is decided at the commit
}

void OutgoingReply::reject(RejectKind kind) {
    const Rejection rejection = rejectionOf(kind);
    request_ = nullptr;
    wroteBody_ = true;
    fields_.clear();
    fieldBytes_.clear();
    body_.clear();
    body_.append(rejection.body);
    buffered_ = 0;
    laterPieces_.clear();
    sampleTaken_ = true;
    sampleLength_ = body_.size(); // the body is one piece
    reply_ = rejection.reply;
    heldStatusLine_ = HeldStatusLine::other;
}

void OutgoingReply::setStatus(int code) {
    if (!wroteBody_ && !sampleTaken_ && code >= 100 && code <= 999) {
        reply_.statusLine = StatusLine(atLeast11_, code, reasonPhrase(code));
        heldStatusLine_ = HeldStatusLine::other;
    }
}

void OutgoingReply::setHeader(std::string_view name, std::string_view value) {
    if (wroteBody_ || sampleTaken_)
        return;
    // Kept sorted by name, the order they go out in; one field per name, the last one set.
    std::erase_if(fields_, [&](const StoredField &f) { return fieldName(f) == name; });
    const auto at =
        std::find_if(fields_.begin(), fields_.end(), [&](const StoredField &f) { return name < fieldName(f); });
    fields_.insert(at, StoredField{fieldBytes_.size(), name.size(), fieldBytes_.size() + name.size(), value.size()});
    fieldBytes_.append(name);
    fieldBytes_.append(value);
}

// A write that fits into the response buffer's free space is staged; a larger one is passed on.
[[gnu::always_inline]] inline WriteResult OutgoingReply::stage(std::size_t length) {
    if (length <= kBufferSize - buffered_) [[likely]] {
        buffered_ += length;
        return WriteResult{length};
    }
    return passOnLarge(length);
}

// A body built in the scratch buffer and written whole is taken, not copied: the two buffers
// trade their storage. Any other write is copied, out of line, so that taking calls nothing.
WriteResult OutgoingReply::write(std::string_view bytes) {
    wroteBody_ = true; // the status and the fields are fixed now
    if (body_.empty() && bytes.data() == scratch_->data() && bytes.size() == scratch_->size()) [[likely]] {
        body_.swap(*scratch_);
        return stage(bytes.size());
    }
    return writeCopy(bytes);
}

[[gnu::noinline]] WriteResult OutgoingReply::writeCopy(std::string_view bytes) {
    body_.append(bytes);
    return stage(bytes.size());
}

// A write larger than the free space goes straight on when the buffer is empty, else tops the
// buffer up, passes it on, and the rest is treated the same way.
[[gnu::noinline]] WriteResult OutgoingReply::passOnLarge(std::size_t length) {
    for (std::size_t rest = length; rest > 0;) {
        const std::size_t space = kBufferSize - buffered_;
        if (rest <= space) {
            buffered_ += rest;
            break;
        }
        if (buffered_ == 0) {
            passOn(rest);
            break;
        }
        rest -= space;
        buffered_ = 0;
        passOn(kBufferSize);
    }
    return WriteResult{length};
}

// The walk is out of line: most replies have no handler field, and the commit then needs no
// register for it.
[[gnu::noinline]] OutgoingReply::NamedFields OutgoingReply::findNamedFields() const {
    NamedFields named;
    for (const StoredField &f : fields_) {
        const std::string_view name = fieldName(f);
        if (name == "Content-Length")
            named.contentLength = &f;
        else if (name == "Transfer-Encoding")
            named.transferEncoding = &f;
        else if (name == "Connection")
            named.connection = &f;
        else if (name == "Content-Type")
            named.contentType = &f;
        else if (name == "Date")
            named.date = &f;
    }
    return named;
}

namespace {

// Whether a handler's Content-Length value states a length. Out of line: the greeting sets none.
[[gnu::noinline]] bool isLength(std::string_view value) {
    std::int64_t n = 0;
    return std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc();
}

} // namespace

// Step 9 for a closing reply: it says so from HTTP/1.1 on (RFC 9110 section 7.6.1), in place of
// a Connection field of the handler's that does not name "close".
[[gnu::always_inline]] inline void OutgoingReply::sayClose(const NamedFields &named) {
    if (named.connection != nullptr && namesToken(fieldValue(*named.connection), "close"))
        return;
    reply_.dropConnectionField = true;
    reply_.connection = atLeast11_ ? AddedConnection::close : AddedConnection::none;
}

// The header commit, steps 1 to 9. Only the discard of step 5 is left to the caller: what it
// finds can close the connection, which only steps 5 and 9 depend on (applyDiscard), so the steps
// after it are decided here already, as if it changed nothing. Each rule that closes the
// connection makes the ending stricter where it stands.
[[gnu::always_inline]] inline bool OutgoingReply::decide(const NamedFields &named) {
    const std::string_view sample(body_.data(), sampleLength_);
    Reply &reply = reply_;
    Ending &ending = reply.ending; // what the steps before the commit decided stays
    reply.fields = fields_;
    reply.fieldBytes = fieldBytes_;
    reply.dropConnectionField = false;
    reply.connection = AddedConnection::none;

    // 1. Automatic length, or the length a Content-Length handler field fixes (RFC 9110 section
    // 8.6). HEAD with nothing written cannot know the length of the GET reply, so it states none.
    const bool lengthAdded = wholeBodySampled_ && named.contentLength == nullptr && named.transferEncoding == nullptr &&
                             (!isHead_ || !sample.empty());
    reply.contentLength = lengthAdded ? std::optional<std::size_t>(sample.size()) : std::nullopt;
    bool lengthFixed = lengthAdded;
    if (named.contentLength != nullptr)
        lengthFixed = isLength(fieldValue(*named.contentLength));

    // 2. A request whose body framing a peer in front may read differently is answered, and then
    // its connection ends: what that peer takes for the next request is not what follows here.
    if (request_->ambiguousFraming)
        ending.atLeast(EndingKind::close);
    // HTTP/1.0 keep-alive is only kept where the peer can find the end of the reply (RFC 9112
    // section 9.3 and appendix C.2.2); any other HTTP/1.0 request, and one that wants to close,
    // ends its connection. (A reply that closes after all says so at step 9 instead.)
    if (keepAlive10_ && (isHead_ || lengthFixed)) {
        if (named.connection == nullptr)
            reply.connection = AddedConnection::keepAlive;
    } else if (!atLeast11_ || closeByRequest_) {
        ending.atLeast(EndingKind::close);
    }

    // 3. A handler that asks for close gets it.
    if (named.connection != nullptr && fieldValue(*named.connection) == "close")
        ending.atLeast(EndingKind::close);

    // 4. An unanswered 100-continue leaves the body unread: the connection cannot be reused
    // (RFC 9110 section 10.1.1).
    if (continueWrapped_)
        ending.atLeast(EndingKind::close);

    // 5. The caller discards an unread body unless the connection ends anyway.
    const bool discardDue = request_->body.declaresBody() && !ending.closes();

    // 6. Content type: decided last (below), as no later step depends on it: the sniff is the
    // commit's last call.

    // 7. Date, unless the handler set one (RFC 9110 section 6.6.1).
    reply.addDate = named.date == nullptr;

    // 8. Framing. Without a fixed length the body goes chunked from HTTP/1.1 on (RFC 9112 section
    // 7.1); an HTTP/1.0 body ends with the connection (RFC 9112 section 6.3). HEAD sends none.
    if (isHead_) {
        reply.framing = ReplyFraming::headOnly;
    } else if (lengthFixed) {
        reply.framing = ReplyFraming::length;
    } else if (atLeast11_) {
        reply.framing = ReplyFraming::chunked;
    } else {
        reply.framing = ReplyFraming::untilClose;
        ending.atLeast(EndingKind::close);
    }

    // 9. The close field.
    if (ending.closes())
        sayClose(named);

    // 6. Content type, sniffed from the sample unless the handler set one (RFC 9110 section 8.3).
    // The body's storage is readable past the sample, so a short one is looked at in one window.
    if (!sample.empty() && named.contentType == nullptr && named.transferEncoding == nullptr)
        reply.contentType = sniffContentType(sample, body_.capacity());
    else
        reply.contentType = {};
    return discardDue;
}

// The steps are compiled twice: for a reply without handler fields (most), where every named
// field is known absent and its tests fall away, and for one with them.
bool OutgoingReply::commit() {
    assert(sampleTaken_ && "finishHandler runs before the commit");
    assert(request_ != nullptr && "the reply of a refused request was decided by reject");
    if (fields_.empty()) [[likely]]
        return decide(NamedFields{});
    return decideWithFields();
}

[[gnu::noinline]] bool OutgoingReply::decideWithFields() {
    return decide(findNamedFields());
}

// Step 5 for a discard that did not complete, and step 9 again.
void OutgoingReply::closeAfterDiscard(DiscardOutcome discard) {
    if (discard == DiscardOutcome::tooLarge) {
        // Never read through: the close lingers, and the reply says so for HTTP/1.0 as well, in
        // place of any Connection field of the handler's.
        reply_.ending.atLeast(EndingKind::closeAfterLinger);
        reply_.dropConnectionField = true;
        reply_.connection = AddedConnection::close;
        return;
    }
    reply_.ending.atLeast(EndingKind::close); // the body could not be read
    sayClose(namedFields());
}

} // namespace greeter::http1
