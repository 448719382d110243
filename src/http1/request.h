// The parsed request: what intake builds for each request it accepts.
//
// Views point into the connection's read buffer or into the request's own storage (decoded path,
// rebuilt field values); they stay valid until the connection parses its next request. The
// object is reused across the requests of one connection, so its storage keeps its capacity and
// parsing allocates nothing in the steady state.
//
// Where a value had to be rebuilt: field names in canonical form and field lines joined from
// continuation lines are rewritten in place in the read buffer (a rebuilt value is never longer
// than the bytes it came from); the decoded user name, password, host and path and the
// lower-cased scheme live in the request's own storage, which the target parser sizes once per
// parse before any view into it is taken, so those views cannot dangle while the request is in
// use. A request can be moved, its views with it (the storage's buffer moves, it is not copied),
// but not copied: a copy would still view the original's storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace greeter::http1 {

struct HeaderField {
    // Canonical form when the name is all token characters, else as sent; names compare without
    // regard to case (RFC 9110 5.1), so the canonical form is the one compared.
    std::string_view name;
    std::string_view value;
};

enum class BodyKind { none, contentLength, chunked };

struct BodyFraming {
    BodyKind kind = BodyKind::none;
    std::int64_t contentLength = 0; // meaningful for BodyKind::contentLength only

    bool declaresBody() const {
        return kind == BodyKind::chunked || (kind == BodyKind::contentLength && contentLength > 0);
    }
};

// What the first Expect value asks for (RFC 9110 10.1.1): nothing (absent or empty), 100-continue,
// or something else, which gets the 417 reply instead of routing.
enum class ExpectKind { none, continue100, unsupported };

// The form of the request target (RFC 9112 3.2).
enum class TargetForm {
    origin,    // path, optionally with a query: "/a?b"
    absolute,  // scheme, optional "//" authority, path: "http://h/a"
    opaque,    // scheme ":" text not beginning with "/": "mailto:x" (request path empty)
    asterisk,  // "*"
    authority, // CONNECT host:port (parsed as "http://" + target, scheme cleared)
};

struct Request {
    std::string_view method;      // as sent, compared case-sensitively (RFC 9110 9.1)
    std::string_view target;      // as sent
    std::string_view versionText; // as sent, e.g. "HTTP/1.1"
    int major = 0;
    int minor = 0;

    std::vector<HeaderField> fields; // arrival order

    std::string_view scheme;   // lower-cased scheme of an absolute-form target, else empty
    bool hasUserinfo = false;  // absolute-form authority held a userinfo
    std::string_view user;     // percent-decoded
    bool hasPassword = false;  // the userinfo held a ":"
    std::string_view password; // percent-decoded, possibly empty
    std::string_view host;     // authority host (decoded, with port) or the first Host value; may be empty
                               // (the authority's, even if empty, whenever the target has one)
    std::string_view opaque;   // for scheme ":" text where text does not begin with "/"
    std::string_view path;     // percent-decoded path: any bytes; "*" for the asterisk form
    std::optional<std::string_view> rawQuery; // everything after the first "?", undecoded

    TargetForm form = TargetForm::origin;
    bool hasAuthority = false;   // the target held a "//" authority (always for TargetForm::authority)
    std::string_view targetHost; // decoded host (with port) of the target's authority; empty without one

    BodyFraming body;
    // The body's framing may read differently to a peer in front of us (a Transfer-Encoding on
    // more than one line, one that does not end up chunked here, one whose last coding is not
    // chunked, chunked with a Content-Length, or one ignored below HTTP/1.1): the request is
    // answered, then the connection is closed.
    bool ambiguousFraming = false;
    ExpectKind expect = ExpectKind::none;

    bool atLeast11() const { return major > 1 || (major == 1 && minor >= 1); }

    // First value of the field with this canonical name, if any.
    std::optional<std::string_view> firstValue(std::string_view name) const {
        for (const HeaderField &f : fields)
            if (f.name == name)
                return f.value;
        return std::nullopt;
    }

    Request() = default;
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
    Request(Request &&) noexcept = default;
    Request &operator=(Request &&) noexcept = default;
    ~Request() = default;

    // The bytes of the request's own storage (for checks that a view lies within it).
    std::string_view ownStorage() const { return {targetStorage_.data(), targetStorage_.size()}; }

    // Bytes of heap storage the request holds: its field list and its decoded target.
    std::size_t heapBytes() const { return fields.capacity() * sizeof(HeaderField) + targetStorage_.capacity(); }

    // Gives back the storage of an unusually large request; its views are invalid afterwards.
    void trimStorage() {
        constexpr std::size_t kKeptFields = 256;        // fields kept room for
        constexpr std::size_t kKeptTargetBytes = 16384; // bytes of decoded target kept room for
        if (fields.capacity() > kKeptFields)
            std::vector<HeaderField>().swap(fields);
        if (targetStorage_.capacity() > kKeptTargetBytes)
            std::vector<char>().swap(targetStorage_);
    }

private:
    friend class DecodeArena; // target_parser.cpp: sizes the storage and writes the decoded parts

    // The decoded parts of the target, one after another. Reused between requests.
    std::vector<char> targetStorage_;
};

} // namespace greeter::http1
