#include "http1/response.h"

#include "http1/field_tokens.h"
#include "http1/sniff.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <iterator>
#include <optional>
#include <utility>

namespace greeter::http1 {

void Response::reset(const Request &request, bool continueWrapped, std::string &scratch) {
    request_ = &request;
    scratch_ = &scratch;
    isHead_ = request.method == "HEAD";
    atLeast11_ = request.atLeast11();
    continueWrapped_ = continueWrapped;

    // The request's wishes about persistence (RFC 9112 section 9.3), from its Connection lines.
    asksClose_ = !atLeast11_; // HTTP/1.0 closes unless it asks to keep the connection
    wantsClose_ = asksClose_;
    wants10KeepAlive_ = false;
    for (const HeaderField &f : request.fields) {
        if (f.name == "Connection") {
            readConnectionLines(request);
            break;
        }
    }

    status_ = 0;
    wroteBody_ = false;
    fields_.clear();
    fieldBytes_.clear();
    named_ = 0;
    body_.clear();
    buffered_ = 0;
    pieces_.clear();
    committed_ = false;
    finishedAtCommit_ = false;
    sampleLength_ = 0;
    marks_ = {};
}

void Response::readConnectionLines(const Request &request) {
    bool listsClose = false, listsKeepAlive = false;
    std::optional<std::string_view> firstConnection;
    for (const HeaderField &f : request.fields) {
        if (f.name != "Connection")
            continue;
        if (!firstConnection)
            firstConnection = f.value;
        listsClose = listsClose || listsToken(f.value, "close");
        // Only asked for below HTTP/1.1.
        listsKeepAlive = listsKeepAlive || (!atLeast11_ && listsToken(f.value, "keep-alive"));
    }
    asksClose_ = listsClose || (!atLeast11_ && !listsKeepAlive);
    wantsClose_ = asksClose_ || (firstConnection && namesToken(*firstConnection, "close"));
    wants10KeepAlive_ =
        request.major == 1 && request.minor == 0 && firstConnection && namesToken(*firstConnection, "keep-alive");
}

void Response::trimStorage() {
    constexpr std::size_t kKeptCapacity = 4 * kBufferSize;
    if (body_.capacity() > kKeptCapacity)
        std::string().swap(body_);
}

void Response::setStatus(int code) {
    if (!wroteBody_ && !committed_)
        status_ = code;
}

const StoredField *Response::findFieldIn(std::string_view name) const {
    for (const StoredField &f : fields_)
        if (fieldName(f) == name)
            return &f;
    return nullptr;
}

void Response::setHeader(std::string_view name, std::string_view value) {
    if (wroteBody_ || committed_)
        return;
    // Kept sorted by name, the order they go out in; one field per name, the last one set.
    std::erase_if(fields_, [&](const StoredField &f) { return fieldName(f) == name; });
    const auto at =
        std::find_if(fields_.begin(), fields_.end(), [&](const StoredField &f) { return name < fieldName(f); });
    fields_.insert(at, StoredField{fieldBytes_.size(), name.size(), fieldBytes_.size() + name.size(), value.size()});
    fieldBytes_.append(name);
    fieldBytes_.append(value);
    for (unsigned i = 0; i < std::size(kNamed); ++i)
        if (name == kNamed[i])
            named_ |= 1U << i;
}

WriteResult Response::write(std::string_view bytes) {
    if (!wroteBody_) {
        wroteBody_ = true;
        if (status_ == 0)
            status_ = 200;
    }
    // A write that fits into the response buffer's free space is staged; a larger one is passed on.
    if (bytes.size() <= kBufferSize - buffered_) {
        body_.append(bytes);
        buffered_ += bytes.size();
    } else {
        passOnLarge(bytes);
    }
    return WriteResult{bytes.size()};
}

// A write larger than the free space goes straight on when the buffer is empty, else tops the
// buffer up, passes it on, and the rest is treated the same way.
void Response::passOnLarge(std::string_view bytes) {
    if (body_.empty() && bytes.data() == scratch_->data() && bytes.size() == scratch_->size())
        body_.swap(*scratch_); // a large body built in the scratch buffer is taken, not copied
    else
        body_.append(bytes);
    std::size_t rest = bytes.size();
    while (rest > 0) {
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
}

// Step 9 for a closing reply: it says so from HTTP/1.1 on (RFC 9110 section 7.6.1), in place of
// a Connection field of the handler's that does not name "close".
void Response::sayClose(ReplyHead &head) const {
    const StoredField *connectionField = findField(Named::connection);
    if (connectionField != nullptr && namesToken(fieldValue(*connectionField), "close"))
        return;
    head.dropConnectionField = true;
    head.connection = atLeast11_ ? AddedConnection::close : AddedConnection::none;
}

// The header commit, steps 1 to 9. Only the discard of step 5 is left to the caller: what it
// finds can close the connection, which only steps 5 and 9 depend on (applyDiscard), so the steps
// after it are decided here already, as if it changed nothing.
bool Response::commit() {
    assert(committed_ && "finishHandler runs before the commit");
    const std::string_view sample(body_.data(), sampleLength_);
    const StoredField *lengthField = findField(Named::contentLength);
    const StoredField *connectionField = findField(Named::connection);
    ReplyHead &head = head_;
    head.status = status_;
    head.http11 = atLeast11_;
    head.fields = fields_;
    head.fieldBytes = fieldBytes_;
    head.contentLength.reset();
    head.contentType = {};
    head.connection = AddedConnection::none;
    head.dropConnectionField = false;
    bool close = false;

    // 1. Automatic length, or the length a Content-Length handler field fixes (RFC 9110 section
    // 8.6). HEAD with nothing written cannot know the length of the GET reply, so it states none.
    bool lengthFixed = false;
    if (finishedAtCommit_ && lengthField == nullptr && !sets(Named::transferEncoding) &&
        (!isHead_ || !sample.empty())) {
        head.contentLength = sample.size();
        lengthFixed = true;
    } else if (lengthField != nullptr) {
        std::int64_t n = 0;
        const std::string_view v = fieldValue(*lengthField);
        lengthFixed = std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc();
    }

    // 2. HTTP/1.0 keep-alive is only kept where the peer can find the end of the reply (RFC 9112
    // section 9.3 and appendix C.2.2), and never after a request whose body framing is ambiguous.
    if (request_->ambiguousFraming) {
        close = true;
    } else if (wants10KeepAlive_ && (isHead_ || lengthFixed)) {
        if (connectionField == nullptr)
            head.connection = AddedConnection::keepAlive;
    } else if (!atLeast11_ || wantsClose_) {
        close = true;
    }

    // 3. A handler that asks for close gets it.
    if (connectionField != nullptr && fieldValue(*connectionField) == "close")
        close = true;

    // 4. An unanswered 100-continue leaves the body unread: the connection cannot be reused
    // (RFC 9110 section 10.1.1).
    if (continueWrapped_)
        close = true;

    // 5. The caller discards an unread body unless the connection ends anyway.
    const bool discardDue = request_->body.declaresBody() && !close;

    // 6. Content type, sniffed from the sample unless the handler set one (RFC 9110 section 8.3).
    if (!sample.empty() && !sets(Named::contentType) && !sets(Named::transferEncoding))
        head.contentType = sniffContentType(sample);

    // 7. Date, unless the handler set one (RFC 9110 section 6.6.1).
    head.addDate = !sets(Named::date);

    // 8. Framing. Without a fixed length the body goes chunked from HTTP/1.1 on (RFC 9112 section
    // 7.1); an HTTP/1.0 body ends with the connection (RFC 9112 section 6.3). HEAD sends none.
    if (isHead_) {
        head.framing = ReplyFraming::headOnly;
    } else if (lengthFixed) {
        head.framing = ReplyFraming::length;
    } else if (atLeast11_) {
        head.framing = ReplyFraming::chunked;
    } else {
        head.framing = ReplyFraming::untilClose;
        close = true;
    }

    // 9. The close field.
    if (close)
        sayClose(head);

    marks_.close = close;
    return discardDue;
}

// Step 5 for a discard that did not complete, and step 9 again.
void Response::closeAfterDiscard(DiscardOutcome discard) {
    marks_.close = true;
    if (discard == DiscardOutcome::tooLarge) {
        // Never read through: the close lingers, and the reply says so for HTTP/1.0 as well, in
        // place of any Connection field of the handler's.
        marks_.bodyLimit = true;
        head_.dropConnectionField = true;
        head_.connection = AddedConnection::close;
        return;
    }
    sayClose(head_); // the body could not be read
}

} // namespace greeter::http1
