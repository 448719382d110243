// Request intake under arbitrary bytes.
//
// The first input byte holds the flags (bit 0: the input has ended, bit 1: the previous request was
// a POST; bits 2-7: where to split the rest into two deliveries); the rest is the request bytes.
// Checks: every buffer handed to the parser has exactly the bytes' size, so ASan catches any read
// past them; the outcome is one of the four statuses with consistent values; a parse in one call,
// in two deliveries and (for short inputs) byte by byte, each into freshly allocated buffers, give
// the same snapshot (tests/http1/request_snapshot.h, which the unit test uses too); views of a complete request lie
// inside the input or the request's own storage; a complete request, written out again from its parsed parts (request
// line, canonical fields, framing), parses to the same parts, with no ambiguous framing left.
//
// Run (fuzz preset build): build/fuzz/fuzz/request_fuzz -dict=fuzz/request.dict fuzz/corpus/request
// New seeds go into fuzz/corpus/request/ with the flags byte first.
#include "../tests/http1/request_snapshot.h"
#include "fuzz_check.h"
#include "http1/request_parser.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace greeter::http1;

bool within(std::string_view view, const char *begin, std::size_t size) {
    return view.empty() || (view.data() >= begin && view.data() + view.size() <= begin + size);
}

bool insideRequest(std::string_view view, std::span<char> input, std::size_t consumed, const Request &request) {
    return within(view, input.data(), consumed) ||
           within(view, request.ownStorage().data(), request.ownStorage().size());
}

bool isDefined(ParseStatus s) {
    return s == ParseStatus::incomplete || s == ParseStatus::complete || s == ParseStatus::rejected ||
           s == ParseStatus::endWithoutReply;
}

// Checks the outcome of one parse and takes its snapshot.
RequestSnapshot run(std::span<char> input, ParseResult r, bool ended, const Request &q) {
    CHECK(isDefined(r.status));
    switch (r.status) {
    case ParseStatus::incomplete:
        CHECK(!ended && input.size() < kHeaderReadBudget && r.consumed == 0);
        return snapshotOf(r, q);
    case ParseStatus::endWithoutReply:
        CHECK(ended && r.consumed == 0 && input.size() <= 4);
        return snapshotOf(r, q);
    case ParseStatus::rejected: {
        CHECK(r.consumed == 0);
        const std::string reply = rejectionReply(r.rejection);
        CHECK(reply.starts_with("HTTP/1.1 4") || reply.starts_with("HTTP/1.1 5"));
        return snapshotOf(r, q);
    }
    case ParseStatus::complete:
        break;
    }
    CHECK(r.consumed > 0 && r.consumed <= input.size() && r.consumed <= kHeaderReadBudget);
    CHECK(input[r.consumed - 1] == '\n');
    const std::string_view views[] = {q.method,   q.target,     q.versionText, q.scheme, q.user,
                                      q.password, q.targetHost, q.host,        q.opaque, q.path};
    for (std::string_view v : views)
        CHECK(insideRequest(v, input, r.consumed, q));
    if (q.rawQuery)
        CHECK(insideRequest(*q.rawQuery, input, r.consumed, q));
    CHECK(!q.method.empty());
    CHECK(q.major == 1 || (q.major == 2 && q.minor == 0));
    for (const HeaderField &f : q.fields) {
        CHECK(!f.name.empty());
        CHECK(insideRequest(f.name, input, r.consumed, q) && insideRequest(f.value, input, r.consumed, q));
        for (char c : f.value)
            CHECK((static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) || c == '\t');
    }
    CHECK(q.body.kind != BodyKind::contentLength || q.body.contentLength >= 0);
    return snapshotOf(r, q);
}

std::vector<char> copyOf(const std::uint8_t *data, std::size_t size) {
    return std::vector<char>(reinterpret_cast<const char *>(data), reinterpret_cast<const char *>(data) + size);
}

// Delivers data in pieces ending at the given cuts (ascending, the last one == size), each call
// with a fresh buffer of the bytes so far.
RequestSnapshot deliver(const std::uint8_t *data, std::size_t size, const std::vector<std::size_t> &cuts, bool ended,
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
    return RequestSnapshot{};
}

bool isFramingField(std::string_view name) {
    return name == "Transfer-Encoding" || name == "Content-Length";
}

// Where the framing of a written-out request comes from.
enum class Framing {
    asParsed, // the Transfer-Encoding and Content-Length fields that parsing kept
    fromBody, // one field built from the body framing: chunked or the decimal length
};

// The request line, the fields one line each, and the framing. A value can end in spaces only
// through a joined continuation line, so each trailing space is written as one again.
std::string serialise(const Request &q, Framing framing) {
    std::string out;
    out.append(q.method).append(" ").append(q.target).append(" ").append(q.versionText).append("\r\n");
    const auto field = [&out](std::string_view name, std::string_view value) {
        std::size_t spaces = 0;
        while (spaces < value.size() && value[value.size() - 1 - spaces] == ' ')
            ++spaces;
        out.append(name).append(": ").append(value.substr(0, value.size() - spaces));
        for (std::size_t i = 0; i < spaces; ++i)
            out.append("\r\n ");
        out.append("\r\n");
    };
    for (const HeaderField &f : q.fields)
        if (framing == Framing::asParsed || !isFramingField(f.name))
            field(f.name, f.value);
    if (framing == Framing::fromBody) {
        switch (q.body.kind) {
        case BodyKind::none:
            break;
        case BodyKind::chunked:
            field("Transfer-Encoding", "chunked");
            break;
        case BodyKind::contentLength:
            field("Content-Length", std::to_string(q.body.contentLength));
            break;
        }
    }
    out.append("\r\n");
    return out;
}

// The parts that a written-out request must keep: all but the length it took and whether its
// framing was ambiguous (checked on its own), and for a framing built from the body, the framing
// fields.
RequestSnapshot kept(RequestSnapshot s, Framing framing) {
    s.consumed = 0;
    s.ambiguousFraming = false;
    if (framing == Framing::fromBody)
        std::erase_if(s.fields, [](const auto &f) { return isFramingField(f.first); });
    return s;
}

void checkReserialises(const Request &q, const RequestSnapshot &parsed) {
    for (const Framing framing : {Framing::asParsed, Framing::fromBody}) {
        std::string text = serialise(q, framing);
        if (text.size() >= kHeaderReadBudget)
            continue;
        ParserState state;
        Request again;
        const ParseResult r = parseRequest(text, true, false, state, again);
        CHECK(r.status == ParseStatus::complete && r.consumed == text.size());
        // One framing field built from the body is never ambiguous; the fields as parsed are
        // ambiguous again only if they were (several Transfer-Encoding lines stay so).
        CHECK(!again.ambiguousFraming || (framing == Framing::asParsed && q.ambiguousFraming));
        CHECK(kept(run(text, r, true, again), framing) == kept(parsed, framing));
    }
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
    const RequestSnapshot once = run(whole, r, ended, request);
    if (r.status == ParseStatus::complete)
        checkReserialises(request, once);

    // Pipelined: whatever follows a complete request is parsed as the next one.
    if (r.status == ParseStatus::complete) {
        std::vector<char> rest = copyOf(data + r.consumed, size - r.consumed);
        Request next;
        const ParseResult r2 = parseRequest(rest, ended, request.method == "POST", state, next);
        (void)run(rest, r2, ended, next);
    }

    // Two deliveries, split where the flags say.
    const std::size_t split = size * (flags >> 2) / 63;
    CHECK(deliver(data, size, {split, size}, ended, afterPost) == once);

    // Byte by byte, for inputs short enough to copy at every step.
    if (size <= 300) {
        std::vector<std::size_t> cuts;
        for (std::size_t n = 0; n <= size; ++n)
            cuts.push_back(n);
        CHECK(deliver(data, size, cuts, ended, afterPost) == once);
    }
    return 0;
}
