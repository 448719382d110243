// The reply as one value, and the one writer that puts every reply on the wire.
//
// A Reply says everything about a reply but its body: the status line, the handler's fields, the
// fields added to them, how the body is framed, and how the connection goes on afterwards. The
// header commit of OutgoingReply (outgoing_reply.h) decides it for a parsed request; the rejection table
// (rejection.h) holds it for each refused one. writeReply turns it and the body into bytes: the
// status line, the handler's fields, the added fields in their fixed order, the empty line, then
// the body framed as decided. No reply's bytes are written anywhere else.
#pragma once

#include "http1/ending.h"
#include "text/byte_buffer.h"

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace greeter::http1 {

// How the peer finds the end of the body (RFC 9112 section 6.3).
enum class ReplyFraming : std::uint8_t {
    length,     // the body as it is, its length fixed by a Content-Length field (RFC 9110 section 8.6)
    chunked,    // each piece passed on as one chunk, then the last chunk (RFC 9112 section 7.1)
    untilClose, // the body as it is, ended by the close of the connection (RFC 9112 section 6.3)
    headOnly,   // HEAD: the fields the body would have had, never the body (RFC 9110 section 9.3.2)
};

// The Connection field that the reply adds (RFC 9110 section 7.6.1).
enum class AddedConnection : std::uint8_t { none, keepAlive, close };

// A header field set by the handler, as offsets into the bytes that hold the names and values.
struct StoredField {
    std::size_t nameOffset, nameLength, valueOffset, valueLength;
};

// A status line without its line end (RFC 9112 section 4): "HTTP/1.1" or "HTTP/1.0", the status
// code in three digits and the reason, each after a space. Its bytes are kept in storage of a
// fixed size, which the writer copies in fixed-size steps whatever the line's length.
class StatusLine {
public:
    static constexpr std::size_t kStorage = 63;                  // bytes kept for the line
    static constexpr std::size_t kLongestReason = kStorage - 13; // after "HTTP/1.1 200 "

    // http11: the version HTTP/1.1, else HTTP/1.0. status: three digits. reason: at most
    // kLongestReason bytes (what is longer is cut there).
    constexpr StatusLine(bool http11, int status, std::string_view reason) {
        assert(status >= 100 && status <= 999 && "a status code has three digits");
        assert(reason.size() <= kLongestReason && "the reason fits the line");
        reason = reason.substr(0, kLongestReason);
        constexpr std::string_view kVersions[] = {"HTTP/1.0 ", "HTTP/1.1 "};
        const std::string_view version = kVersions[http11 ? 1 : 0];
        std::size_t at = 0;
        for (const char c : version)
            bytes_[at++] = c;
        const auto code = static_cast<unsigned>(status);
        bytes_[at++] = static_cast<char>('0' + code / 100);
        bytes_[at++] = static_cast<char>('0' + code / 10 % 10);
        bytes_[at++] = static_cast<char>('0' + code % 10);
        bytes_[at++] = ' ';
        for (const char c : reason)
            bytes_[at++] = c;
        length_ = static_cast<std::uint8_t>(at);
    }

    std::string_view text() const { return {bytes_.data(), length_}; }
    // The kStorage bytes that hold the line and, after it, bytes of no meaning.
    const char *storage() const { return bytes_.data(); }

private:
    std::array<char, kStorage> bytes_{};
    std::uint8_t length_ = 0;
};

struct Reply {
    StatusLine statusLine{true, 200, "OK"};
    ReplyFraming framing = ReplyFraming::length;

    // The handler's fields, in the order they go out (sorted by name), and the bytes they view.
    std::span<const StoredField> fields;
    std::string_view fieldBytes;
    bool dropConnectionField = false; // the handler's Connection field does not go out

    // The added fields, written after the handler's in this order. Transfer-Encoding "chunked"
    // is added when the framing is chunked.
    bool addDate = true;
    std::optional<std::size_t> contentLength; // the added Content-Length
    std::string_view contentType;             // the added Content-Type; empty: none
    AddedConnection connection = AddedConnection::none;

    Ending ending; // how the connection goes on after this reply, as far as decided

    std::string_view fieldName(const StoredField &f) const { return fieldBytes.substr(f.nameOffset, f.nameLength); }
    std::string_view fieldValue(const StoredField &f) const { return fieldBytes.substr(f.valueOffset, f.valueLength); }
};

// The body: every byte, and the lengths of the pieces it was passed on in, in order: the first,
// then those after it (together they cover the bytes). Each non-empty piece becomes one chunk when
// chunked. Most bodies are one piece, which needs no list.
struct ReplyBody {
    std::string_view bytes;
    std::size_t firstPiece = bytes.size();
    std::span<const std::size_t> laterPieces = {};
};

// Appends the reply to out (out keeps what it held), every line ended by CR LF (RFC 9112 section
// 2.1): the status line; the handler's fields, one line each, the value with CR and LF inside
// made spaces and spaces, tabs, CR and LF at either end removed; then the added fields Date,
// Content-Length, Content-Type, Connection, Transfer-Encoding; the empty line; the body as
// reply.framing says. date is the Date value. Neither reply nor body may view into out. Replies
// to several requests may be appended one after another to the same out.
void writeReply(const Reply &reply, std::string_view date, const ReplyBody &body, text::ByteBuffer &out);

// The reason phrase of a status code that this service sends; empty for any other code.
constexpr std::string_view reasonPhrase(int code) {
    switch (code) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 417:
        return "Expectation Failed";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    default:
        return "";
    }
}

} // namespace greeter::http1
