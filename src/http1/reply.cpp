#include "http1/reply.h"

#include <cassert>
#include <charconv>
#include <cstring>

namespace greeter::http1 {
namespace {

constexpr std::size_t kMaxDecimal = 20; // digits of any 64-bit count

// The two digits of each number from 0 to 99, one after another.
constexpr char kDigitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                               "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                               "8081828384858687888990919293949596979899";

template <std::size_t N> void copyFixed(char *to, const char *from) {
    std::memcpy(to, from, N);
}

// The digits of n in decimal.
constexpr std::size_t decimalLength(std::size_t n) {
    std::size_t length = 1;
    for (; n >= 10000; n /= 10000)
        length += 4;
    return length + (n >= 10) + (n >= 100) + (n >= 1000);
}

// Writes into storage sized beforehand for the longest form of what it writes (headBound): no
// capacity check per piece.
class HeadCursor {
public:
    explicit HeadCursor(char *at) : at_(at) {}
    char *at() const { return at_; }

    // Most parts of a head (a reason phrase, the date, a media type) are at most 32 bytes: those
    // are copied inline as two fixed-size copies that overlap, without a call; longer ones by
    // memcpy.
    void put(std::string_view bytes) {
        const char *from = bytes.data();
        const std::size_t n = bytes.size();
        if (n > 32) {
            std::memcpy(at_, from, n);
        } else if (n >= 16) {
            copyFixed<16>(at_, from);
            copyFixed<16>(at_ + n - 16, from + n - 16);
        } else if (n >= 8) {
            copyFixed<8>(at_, from);
            copyFixed<8>(at_ + n - 8, from + n - 8);
        } else if (n >= 4) {
            copyFixed<4>(at_, from);
            copyFixed<4>(at_ + n - 4, from + n - 4);
        } else if (n > 0) {
            at_[0] = from[0];
            at_[n / 2] = from[n / 2];
            at_[n - 1] = from[n - 1];
        }
        at_ += n;
    }
    template <std::size_t N> void putLiteral(const char (&text)[N]) {
        std::memcpy(at_, text, N - 1);
        at_ += N - 1;
    }
    // A count in decimal, two digits at a time from the last. Most are body lengths of at most
    // four digits.
    void putCount(std::size_t n) {
        if (n < 10) {
            *at_++ = static_cast<char>('0' + n);
            return;
        }
        const std::size_t length = n < 100 ? 2 : n < 1000 ? 3 : n < 10000 ? 4 : decimalLength(n);
        char *digit = at_ + length;
        while (n >= 100) {
            digit -= 2;
            std::memcpy(digit, kDigitPairs + 2 * (n % 100), 2);
            n /= 100;
        }
        if (n >= 10)
            std::memcpy(digit - 2, kDigitPairs + 2 * n, 2);
        else
            digit[-1] = static_cast<char>('0' + n);
        at_ += length;
    }
    // The status line, copied whole in at most two fixed-size steps: the bytes after the line in
    // its storage are written too, and the next part written over them.
    void putStatusLine(const StatusLine &line) {
        static_assert(StatusLine::kStorage >= 32 && StatusLine::kStorage <= 64);
        const std::size_t n = line.text().size();
        copyFixed<32>(at_, line.storage());
        if (n > 32)
            copyFixed<StatusLine::kStorage - 32>(at_ + 32, line.storage() + 32);
        at_ += n;
    }

    // A handler's field value as it goes out: a field line cannot hold CR or LF (RFC 9112
    // section 5), so those inside become spaces; spaces, tabs, CR and LF at either end are removed
    // (RFC 9110 section 5.5: a value has no leading or trailing white space).
    void putCleanValue(std::string_view value) {
        auto isEdge = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        while (!value.empty() && isEdge(value.front()))
            value.remove_prefix(1);
        while (!value.empty() && isEdge(value.back()))
            value.remove_suffix(1);
        for (char c : value)
            *at_++ = c == '\r' || c == '\n' ? ' ' : c;
    }

private:
    char *at_;
};

// The head and the body are written twice over: for a reply with handler fields and for one
// without (most), which then has no walk over them and calls nothing on its way.

// The most the head of this reply can take: what putHead may write.
template <bool withFields> std::size_t headBound(const Reply &reply, std::string_view date) {
    std::size_t n = StatusLine::kStorage;
    if constexpr (withFields)
        for (const StoredField &f : reply.fields)
            n += f.nameLength + sizeof ": \r\n" + f.valueLength;
    n += sizeof "Date: \r\n" + date.size();
    n += sizeof "Content-Length: \r\n" + kMaxDecimal;
    n += sizeof "Content-Type: \r\n" + reply.contentType.size();
    n += sizeof "Connection: keep-alive\r\n";
    n += sizeof "Transfer-Encoding: chunked\r\n" + sizeof "\r\n";
    return n;
}

// The handler's fields, each line begun with the line end of the one before it.
[[gnu::noinline]] char *putHandlerFields(const Reply &reply, char *at) {
    HeadCursor cursor(at);
    for (const StoredField &f : reply.fields) {
        const std::string_view name = reply.fieldName(f);
        if (reply.dropConnectionField && name == "Connection")
            continue;
        cursor.putLiteral("\r\n");
        cursor.put(name);
        cursor.putLiteral(": ");
        cursor.putCleanValue(reply.fieldValue(f));
    }
    return cursor.at();
}

// The status line (RFC 9112 section 4), the field lines (RFC 9112 section 5) and the empty line.
// Each line's CR LF is written with the start of the line after it, the fewer copies.
template <bool withFields> char *putHead(const Reply &reply, std::string_view date, char *at) {
    HeadCursor cursor(at);
    cursor.putStatusLine(reply.statusLine);
    if constexpr (withFields)
        cursor = HeadCursor(putHandlerFields(reply, cursor.at()));
    if (reply.addDate) {
        cursor.putLiteral("\r\nDate: ");
        cursor.put(date);
    }
    if (reply.contentLength) {
        cursor.putLiteral("\r\nContent-Length: ");
        cursor.putCount(*reply.contentLength);
    }
    if (!reply.contentType.empty()) {
        cursor.putLiteral("\r\nContent-Type: ");
        cursor.put(reply.contentType);
    }
    switch (reply.connection) {
    case AddedConnection::none:
        break;
    case AddedConnection::keepAlive:
        cursor.putLiteral("\r\nConnection: keep-alive");
        break;
    case AddedConnection::close:
        cursor.putLiteral("\r\nConnection: close");
        break;
    }
    if (reply.framing == ReplyFraming::chunked)
        cursor.putLiteral("\r\nTransfer-Encoding: chunked");
    cursor.putLiteral("\r\n\r\n");
    return cursor.at();
}

// One chunk (RFC 9112 section 7.1): the size in lower-case hexadecimal, CR LF, the bytes, CR LF.
void appendChunk(text::ByteBuffer &out, std::string_view bytes) {
    char digits[2 * sizeof(std::size_t)];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, bytes.size(), 16);
    out.append({digits, end});
    out.append("\r\n");
    out.append(bytes);
    out.append("\r\n");
}

// Each non-empty piece as one chunk, then the last chunk and an empty trailer section.
[[gnu::noinline]] void appendChunks(const ReplyBody &body, text::ByteBuffer &out) {
    std::size_t offset = 0;
    const auto appendPiece = [&](std::size_t length) {
        if (length > 0) // an empty chunk would read as the last one
            appendChunk(out, body.bytes.substr(offset, length));
        offset += length;
    };
    appendPiece(body.firstPiece);
    for (const std::size_t length : body.laterPieces)
        appendPiece(length);
    out.append("0\r\n\r\n");
}

// The head is written in place, in room made for its bound, and keeps the bytes it took; the body
// follows as its framing says. A body sent as it is goes into the same room, right after the head,
// copied last, as a part of the head is (a short one inline). Where out has too little room it
// grows, and the reply is written from the start (growThenWrite), so that the usual way needs no
// register kept across a call.
void growThenWrite(const Reply &reply, std::string_view date, const ReplyBody &body, text::ByteBuffer &out,
                   std::size_t room);

template <bool withFields>
[[gnu::always_inline]] inline void writeReplyAs(const Reply &reply, std::string_view date, const ReplyBody &body,
                                                text::ByteBuffer &out) {
    const std::size_t bound = headBound<withFields>(reply, date);
    const bool asItIs = reply.framing == ReplyFraming::length || reply.framing == ReplyFraming::untilClose;
    const std::size_t room = bound + (asItIs ? body.bytes.size() : 0);
    if (!out.hasRoom(room)) [[unlikely]]
        return growThenWrite(reply, date, body, out, room);
    HeadCursor cursor(putHead<withFields>(reply, date, out.room(room)));
    if (reply.framing == ReplyFraming::chunked) {
        out.commitTo(cursor.at());
        return appendChunks(body, out);
    }
    if (reply.framing != ReplyFraming::headOnly)
        cursor.put(body.bytes);
    out.commitTo(cursor.at());
}

[[gnu::noinline]] void growThenWrite(const Reply &reply, std::string_view date, const ReplyBody &body,
                                     text::ByteBuffer &out, std::size_t room) {
    out.reserveMore(room);
    writeReply(reply, date, body, out);
}

[[gnu::noinline]] void writeReplyWithFields(const Reply &reply, std::string_view date, const ReplyBody &body,
                                            text::ByteBuffer &out) {
    writeReplyAs<true>(reply, date, body, out);
}

} // namespace

void writeReply(const Reply &reply, std::string_view date, const ReplyBody &body, text::ByteBuffer &out) {
    if (reply.fields.empty()) [[likely]]
        return writeReplyAs<false>(reply, date, body, out);
    writeReplyWithFields(reply, date, body, out);
}

} // namespace greeter::http1
