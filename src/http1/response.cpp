#include "http1/response.h"

#include "http1/date.h"
#include "http1/field_tokens.h"
#include "http1/sniff.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstring>
#include <utility>

namespace greeter::http1 {
namespace {

// Writes the reply into storage sized beforehand for its longest possible form: no capacity
// check per piece, and literal pieces become plain stores.
class HeaderCursor {
public:
    explicit HeaderCursor(char *at) : at_(at) {}
    char *at() const { return at_; }

    // Pieces of up to 32 bytes (a date, a media type, a reason phrase) are copied as two fixed-size
    // blocks that overlap in the middle, which the compiler turns into a few moves; longer ones
    // go through memcpy.
    void put(std::string_view bytes) {
        const char *from = bytes.data();
        const std::size_t n = bytes.size();
        if (n >= 16 && n <= 32) {
            std::memcpy(at_, from, 16);
            std::memcpy(at_ + n - 16, from + n - 16, 16);
        } else if (n >= 8 && n < 16) {
            std::memcpy(at_, from, 8);
            std::memcpy(at_ + n - 8, from + n - 8, 8);
        } else if (n < 8) {
            for (std::size_t i = 0; i < n; ++i)
                at_[i] = from[i];
        } else {
            std::memcpy(at_, from, n);
        }
        at_ += n;
    }
    template <std::size_t N> void putLiteral(const char (&text)[N]) {
        std::memcpy(at_, text, N - 1);
        at_ += N - 1;
    }
    void putDecimal(std::int64_t n) { at_ = std::to_chars(at_, at_ + kMaxDecimal, n).ptr; }
    // A byte count in decimal, two digits at a time. The automatic Content-Length is at most the
    // response buffer's size, so four digits serve; a larger count goes the general way.
    void putCount(std::uint64_t n) {
        if (n > 9999) {
            at_ = std::to_chars(at_, at_ + kMaxDecimal, n).ptr;
            return;
        }
        const auto small = static_cast<unsigned>(n);
        if (small >= 100) {
            if (small >= 1000)
                putTwoDigits(small / 100);
            else
                *at_++ = static_cast<char>('0' + small / 100);
            putTwoDigits(small % 100);
        } else if (small >= 10) {
            putTwoDigits(small);
        } else {
            *at_++ = static_cast<char>('0' + small);
        }
    }

    // A field value as it goes out: CR and LF inside become spaces; spaces, tabs, CR and LF at
    // either end are removed.
    void putCleanValue(std::string_view value) {
        auto isEdge = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        while (!value.empty() && isEdge(value.front()))
            value.remove_prefix(1);
        while (!value.empty() && isEdge(value.back()))
            value.remove_suffix(1);
        for (char c : value)
            *at_++ = c == '\r' || c == '\n' ? ' ' : c;
    }

    static constexpr std::size_t kMaxDecimal = 20; // digits and sign of any 64-bit integer

private:
    // 00 to 99, the two digits of each value in turn.
    static constexpr std::array<char, 200> kDigitPairs = [] {
        std::array<char, 200> pairs{};
        for (std::size_t i = 0; i < 100; ++i) {
            pairs[2 * i] = static_cast<char>('0' + i / 10);
            pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
        return pairs;
    }();
    void putTwoDigits(unsigned n) { // n < 100, written with a leading zero
        std::memcpy(at_, &kDigitPairs[2 * n], 2);
        at_ += 2;
    }

    char *at_;
};

void appendChunk(std::string &out, std::string_view bytes) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, bytes.size(), 16);
    out.append(digits, end);
    out.append("\r\n");
    out.append(bytes);
    out.append("\r\n");
}

} // namespace

std::string_view reasonPhrase(int code) {
    switch (code) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Request Entity Too Large";
    case 417:
        return "Expectation Failed";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "";
    }
}

void Response::reset(const Request &request, bool continueWrapped, std::string &scratch) {
    request_ = &request;
    scratch_ = &scratch;
    head_ = request.method == "HEAD";
    atLeast11_ = request.atLeast11();
    continueWrapped_ = continueWrapped;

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

    status_ = 0;
    wroteBody_ = false;
    fields_.clear();
    fieldBytes_.clear();
    body_.clear();
    buffered_ = 0;
    pieces_.clear();
    committed_ = false;
    finishedAtCommit_ = false;
    sampleOffset_ = sampleLength_ = 0;
    contentLength_.reset();
    addContentLength_ = false;
    addedConnection_ = {};
    marks_ = {};
    usualReply_ = false;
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

const Response::Field *Response::findFieldIn(std::string_view name) const {
    for (const Field &f : fields_)
        if (fieldName(f) == name)
            return &f;
    return nullptr;
}

void Response::setHeader(std::string_view name, std::string_view value) {
    if (wroteBody_ || committed_)
        return;
    std::erase_if(fields_, [&](const Field &f) { return fieldName(f) == name; });
    Field f{fieldBytes_.size(), name.size(), fieldBytes_.size() + name.size(), value.size()};
    fieldBytes_.append(name);
    fieldBytes_.append(value);
    fields_.push_back(f);
}

WriteResult Response::write(std::string_view bytes) {
    if (!wroteBody_) {
        wroteBody_ = true;
        if (status_ == 0)
            status_ = 200;
    }
    // Stage what fits; a write larger than the free space goes straight on when the buffer is
    // empty, else tops the buffer up, passes it on, and the rest is treated the same way.
    std::size_t offset = body_.size();
    if (offset == 0 && bytes.size() > kBufferSize && bytes.data() == scratch_->data() &&
        bytes.size() == scratch_->size())
        body_.swap(*scratch_); // a large body built in the scratch buffer is taken, not copied
    else
        body_.append(bytes);
    std::size_t rest = bytes.size();
    while (rest > 0) {
        std::size_t space = kBufferSize - buffered_;
        if (rest <= space) {
            buffered_ += rest;
            break;
        }
        if (buffered_ == 0) {
            passOn(offset, rest);
            break;
        }
        std::size_t start = offset - buffered_;
        offset += space;
        rest -= space;
        buffered_ = 0;
        passOn(start, kBufferSize);
    }
    return WriteResult{bytes.size(), false};
}

void Response::passOn(std::size_t offset, std::size_t length) {
    if (!committed_) {
        committed_ = true;
        sampleOffset_ = offset;
        sampleLength_ = length;
    }
    pieces_.push_back(length);
}

void Response::finishHandler() {
    if (status_ == 0)
        status_ = 200;
    finishedAtCommit_ = !committed_;
    if (buffered_ > 0 || !committed_) {
        std::size_t length = buffered_;
        buffered_ = 0;
        passOn(body_.size() - length, length);
    }
}

bool Response::prepareCommit() {
    assert(committed_ && "finishHandler runs before the commit");
    std::string_view sample(body_.data() + sampleOffset_, sampleLength_);

    // 1. Automatic length, or the length a Content-Length handler field fixes.
    const Field *lengthField = findField("Content-Length");
    if (finishedAtCommit_ && findField("Transfer-Encoding") == nullptr && lengthField == nullptr &&
        (!head_ || !sample.empty())) {
        contentLength_ = static_cast<std::int64_t>(sample.size());
        addContentLength_ = true;
    } else if (lengthField != nullptr) {
        std::int64_t n = 0;
        std::string_view v = fieldValue(*lengthField);
        if (std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc())
            contentLength_ = n;
    }

    // 2. HTTP/1.0 keep-alive is only kept where the peer can find the end of the reply, and never
    // after a request whose body framing is ambiguous.
    const Field *connectionField = findField("Connection");
    if (request_->ambiguousFraming) {
        marks_.close = true;
    } else if (wants10KeepAlive_ && (head_ || contentLength_)) {
        if (connectionField == nullptr)
            addedConnection_ = "keep-alive";
    } else if (!atLeast11_ || wantsClose_) {
        marks_.close = true;
    }

    // 3. A handler that asks for close gets it.
    if (connectionField != nullptr && fieldValue(*connectionField) == "close")
        marks_.close = true;

    // 4. An unanswered 100-continue leaves the body unread: the connection cannot be reused.
    if (continueWrapped_)
        marks_.close = true;

    // The reply that nearly every request gets. Nothing of steps 5 to 9 can change it unless
    // the discard of a body goes wrong; the handler finished within the response buffer.
    usualReply_ = fields_.empty() && status_ == 200 && atLeast11_ && !head_ && addContentLength_ && sampleLength_ > 0 &&
                  !marks_.close && addedConnection_.empty();

    // 5. The caller discards an unread body unless the connection ends anyway.
    return request_->body.declaresBody() && !marks_.close;
}

void Response::appendUsualReply(std::string_view date, std::string &out) const {
    const std::string_view body(body_.data() + sampleOffset_, sampleLength_);
    const std::string_view contentType = sniffContentType(body);
    // The header is built on the stack, where no piece needs a capacity check, then appended.
    char header[sizeof "HTTP/1.1 200 OK\r\nDate: " + kHttpDateSize + sizeof "\r\nContent-Length: " +
                HeaderCursor::kMaxDecimal + sizeof "\r\nContent-Type: " + kLongestSniffedType + sizeof "\r\n\r\n"];
    HeaderCursor cursor(header);
    cursor.putLiteral("HTTP/1.1 200 OK\r\nDate: ");
    cursor.put(date);
    cursor.putLiteral("\r\nContent-Length: ");
    cursor.putCount(body.size());
    cursor.putLiteral("\r\nContent-Type: ");
    cursor.put(contentType);
    cursor.putLiteral("\r\n\r\n");
    out.append(header, static_cast<std::size_t>(cursor.at() - header));
    out.append(body);
}

void Response::completeCommit(DiscardOutcome discard, std::string_view date, std::string &out) {
    if (usualReply_ && discard != DiscardOutcome::tooLarge && discard != DiscardOutcome::failed &&
        date.size() <= kHttpDateSize) {
        appendUsualReply(date, out);
        return;
    }
    std::string_view sample(body_.data() + sampleOffset_, sampleLength_);
    const Field *connectionField = findField("Connection");

    // 5. What the discard found.
    if (discard == DiscardOutcome::tooLarge) {
        marks_.close = true;
        marks_.bodyLimit = true;
        addedConnection_ = "close"; // for HTTP/1.0 as well
        connectionField = nullptr;  // the handler's own Connection field is dropped
    } else if (discard == DiscardOutcome::failed) {
        marks_.close = true;
    }

    // 6. Content type, sniffed from the sample.
    std::string_view contentType;
    if (findField("Content-Type") == nullptr && findField("Transfer-Encoding") == nullptr && !sample.empty())
        contentType = sniffContentType(sample);

    // 7. Date.
    bool addDate = findField("Date") == nullptr;

    // 8. Framing.
    bool chunked = false;
    if (!head_ && !contentLength_) {
        if (atLeast11_)
            chunked = true;
        else
            marks_.close = true; // HTTP/1.0: the body ends with the connection
    }

    // 9. The close field.
    if (marks_.close && !(connectionField != nullptr && namesToken(fieldValue(*connectionField), "close"))) {
        if (discard != DiscardOutcome::tooLarge) {
            connectionField = nullptr;
            addedConnection_ = atLeast11_ ? "close" : "";
        }
    }

    // 10. Output: status line, handler fields sorted by name, the added fields in fixed order.
    // A handful of fields at most: an insertion sort keeps the order of equal names and, unlike
    // std::stable_sort, never allocates.
    for (std::size_t i = 1; i < fields_.size(); ++i)
        for (std::size_t j = i; j > 0 && fieldName(fields_[j]) < fieldName(fields_[j - 1]); --j)
            std::swap(fields_[j], fields_[j - 1]);
    // The body goes into the same storage unless it is chunked.
    std::size_t bodySize = 0;
    if (!head_ && !chunked)
        for (std::size_t length : pieces_)
            bodySize += length;
    const std::string_view reason = status_ == 200 ? std::string_view() : reasonPhrase(status_);
    std::size_t longest = sizeof "HTTP/1.1 200 OK\r\n" + HeaderCursor::kMaxDecimal + 1 + reason.size() +
                          sizeof "Date: \r\n" + date.size() + sizeof "Content-Length: \r\n" +
                          HeaderCursor::kMaxDecimal + sizeof "Content-Type: \r\n" + contentType.size() +
                          sizeof "Connection: \r\n" + addedConnection_.size() +
                          sizeof "Transfer-Encoding: chunked\r\n" + sizeof "\r\n" + bodySize;
    for (const Field &f : fields_)
        longest += f.nameLength + f.valueLength + sizeof ": \r\n";
    const std::size_t start = out.size();
    out.resize(start + longest);
    HeaderCursor header(out.data() + start);
    if (status_ == 200) {
        if (atLeast11_)
            header.putLiteral("HTTP/1.1 200 OK\r\n");
        else
            header.putLiteral("HTTP/1.0 200 OK\r\n");
    } else {
        if (atLeast11_)
            header.putLiteral("HTTP/1.1 ");
        else
            header.putLiteral("HTTP/1.0 ");
        header.putDecimal(status_);
        header.putLiteral(" ");
        header.put(reason);
        header.putLiteral("\r\n");
    }
    for (const Field &f : fields_) {
        if (fieldName(f) == "Connection" && connectionField == nullptr)
            continue;
        header.put(fieldName(f));
        header.putLiteral(": ");
        header.putCleanValue(fieldValue(f));
        header.putLiteral("\r\n");
    }
    if (addDate) {
        header.putLiteral("Date: ");
        header.put(date);
        header.putLiteral("\r\n");
    }
    if (addContentLength_) {
        header.putLiteral("Content-Length: ");
        header.putCount(static_cast<std::uint64_t>(*contentLength_));
        header.putLiteral("\r\n");
    }
    if (!contentType.empty()) {
        header.putLiteral("Content-Type: ");
        header.put(contentType);
        header.putLiteral("\r\n");
    }
    if (!addedConnection_.empty()) {
        header.putLiteral("Connection: ");
        header.put(addedConnection_);
        header.putLiteral("\r\n");
    }
    if (chunked)
        header.putLiteral("Transfer-Encoding: chunked\r\n");
    header.putLiteral("\r\n");

    // The body: dropped for HEAD, one chunk per piece passed on when chunked, else as it is.
    if (!head_ && !chunked && bodySize > 0) {
        std::memcpy(header.at(), body_.data() + sampleOffset_, bodySize);
        header = HeaderCursor(header.at() + bodySize);
    }
    out.resize(static_cast<std::size_t>(header.at() - out.data()));
    if (!chunked)
        return;
    std::size_t offset = sampleOffset_;
    for (std::size_t length : pieces_) {
        std::string_view piece(body_.data() + offset, length);
        offset += length;
        if (!piece.empty())
            appendChunk(out, piece);
    }
    out.append("0\r\n\r\n");
}

} // namespace greeter::http1
