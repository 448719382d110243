// Request intake under arbitrary bytes.
//
// The first input byte holds the flags (bit 0: the input has ended, bit 1: the previous request was
// a POST; bits 2-7: where to split the rest into two deliveries); the rest is the request bytes.
// Checks: every buffer handed to the parser has exactly the bytes' size, so ASan catches any read
// past them; the outcome is one of the four statuses with consistent values; a parse in one call,
// in two deliveries and (for short inputs) byte by byte, each into freshly allocated buffers, give
// the same outcome and the same fields; views of a complete request lie inside the input or the
// request's own storage.
//
// Run (fuzz preset build): build/fuzz/request_fuzz -dict=fuzz/request.dict fuzz/corpus/request
// New seeds go into fuzz/corpus/request/ with the flags byte first.
#include "httpfront/request_parser.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace greeter::httpfront;

void check(bool condition) {
    if (!condition)
        std::abort();
}

struct Snapshot {
    ParseStatus status = ParseStatus::incomplete;
    RejectKind rejection = RejectKind::badRequest;
    std::size_t consumed = 0;
    std::string method, target, versionText, scheme, user, password, host, targetHost, opaque, path;
    int major = 0, minor = 0;
    bool hasUserinfo = false, hasPassword = false, hasAuthority = false;
    std::optional<std::string> rawQuery;
    std::vector<std::pair<std::string, std::string>> fields;
    TargetForm form = TargetForm::origin;
    BodyKind bodyKind = BodyKind::none;
    std::int64_t contentLength = 0;
    ExpectKind expect = ExpectKind::none;

    bool operator==(const Snapshot &) const = default;
};

bool within(std::string_view view, const char *begin, std::size_t size) {
    return view.empty() || (view.data() >= begin && view.data() + view.size() <= begin + size);
}

bool insideRequest(std::string_view view, std::span<char> input, std::size_t consumed, const Request &request) {
    return within(view, input.data(), consumed) ||
           within(view, request.targetStorage_.data(), request.targetStorage_.size());
}

Snapshot run(std::span<char> input, ParseResult r, bool ended, const Request &q) {
    Snapshot s;
    s.status = r.status;
    switch (r.status) {
    case ParseStatus::incomplete:
        check(!ended && input.size() < kHeaderReadBudget && r.consumed == 0);
        return s;
    case ParseStatus::endWithoutReply:
        check(ended && r.consumed == 0 && input.size() <= 4);
        return s;
    case ParseStatus::rejected: {
        check(r.consumed == 0);
        const std::string_view reply = rejectionReply(r.rejection);
        check(reply.starts_with("HTTP/1.1 4") || reply.starts_with("HTTP/1.1 5"));
        s.rejection = r.rejection;
        return s;
    }
    case ParseStatus::complete:
        break;
    }
    check(r.consumed > 0 && r.consumed <= input.size() && r.consumed <= kHeaderReadBudget);
    check(input[r.consumed - 1] == '\n');
    const std::string_view views[] = {q.method,   q.target,     q.versionText, q.scheme, q.user,
                                      q.password, q.targetHost, q.host,        q.opaque, q.path};
    for (std::string_view v : views)
        check(insideRequest(v, input, r.consumed, q));
    if (q.rawQuery)
        check(insideRequest(*q.rawQuery, input, r.consumed, q));
    check(!q.method.empty());
    check(q.major == 1 || (q.major == 2 && q.minor == 0));
    for (const HeaderField &f : q.fields) {
        check(!f.name.empty());
        check(insideRequest(f.name, input, r.consumed, q) && insideRequest(f.value, input, r.consumed, q));
        for (char c : f.value)
            check((static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) || c == '\t');
    }
    check(q.body.kind != BodyKind::contentLength || q.body.contentLength >= 0);

    s.consumed = r.consumed;
    s.method = q.method;
    s.target = q.target;
    s.versionText = q.versionText;
    s.scheme = q.scheme;
    s.user = q.user;
    s.password = q.password;
    s.host = q.host;
    s.targetHost = q.targetHost;
    s.opaque = q.opaque;
    s.path = q.path;
    s.major = q.major;
    s.minor = q.minor;
    s.hasUserinfo = q.hasUserinfo;
    s.hasPassword = q.hasPassword;
    s.hasAuthority = q.hasAuthority;
    if (q.rawQuery)
        s.rawQuery = std::string(*q.rawQuery);
    for (const HeaderField &f : q.fields)
        s.fields.emplace_back(f.name, f.value);
    s.form = q.form;
    s.bodyKind = q.body.kind;
    s.contentLength = q.body.contentLength;
    s.expect = q.expect;
    return s;
}

std::vector<char> copyOf(const std::uint8_t *data, std::size_t size) {
    return std::vector<char>(reinterpret_cast<const char *>(data), reinterpret_cast<const char *>(data) + size);
}

// Delivers data in pieces ending at the given cuts (ascending, the last one == size), each call
// with a fresh buffer of the bytes so far.
Snapshot deliver(const std::uint8_t *data, std::size_t size, const std::vector<std::size_t> &cuts, bool ended,
                 bool afterPost) {
    ParserState state;
    Request request;
    for (const std::size_t cut : cuts) {
        std::vector<char> buffer = copyOf(data, cut);
        const bool endedNow = ended && cut == size;
        const ParseResult r = parseRequest(buffer, endedNow, afterPost, state, request);
        if (r.status != ParseStatus::incomplete || cut == size)
            return run(buffer, r, endedNow, request);
    }
    return Snapshot{};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::uint8_t flags = data[0];
    const bool ended = (flags & 1) != 0;
    const bool afterPost = (flags & 2) != 0;
    ++data;
    --size;

    // One call with everything.
    std::vector<char> whole = copyOf(data, size);
    ParserState state;
    Request request;
    const ParseResult r = parseRequest(whole, ended, afterPost, state, request);
    const Snapshot once = run(whole, r, ended, request);

    // Pipelined: whatever follows a complete request is parsed as the next one.
    if (r.status == ParseStatus::complete) {
        std::vector<char> rest = copyOf(data + r.consumed, size - r.consumed);
        Request next;
        const ParseResult r2 = parseRequest(rest, ended, request.method == "POST", state, next);
        (void)run(rest, r2, ended, next);
    }

    // Two deliveries, split where the flags say.
    const std::size_t split = size * (flags >> 2) / 63;
    check(deliver(data, size, {split, size}, ended, afterPost) == once);

    // Byte by byte, for inputs short enough to copy at every step.
    if (size <= 300) {
        std::vector<std::size_t> cuts;
        for (std::size_t n = 0; n <= size; ++n)
            cuts.push_back(n);
        check(deliver(data, size, cuts, ended, afterPost) == once);
    }
    return 0;
}
