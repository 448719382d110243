// The reply writer under arbitrary requests, handlers and discard outcomes.
//
// Input: a request byte (bit 0: HEAD; bits 1-2: version 1.0, 1.1, 1.2 or 2.0; bit 3: ambiguous
// body framing; bit 4: an unanswered 100-continue, where one applies; bits 5-6: no body, an empty
// Content-Length body, a Content-Length body or a chunked one; bit 7: the OPTIONS body-limit
// mark), an outcome byte (the discard outcome when one is due: completed, too large or failed),
// a count byte (the number of Connection lines of the request, each a length byte and text), then
// handler steps until the input ends: set a header field (a name from a list or made up, then a
// value), set a status, write bytes (a length, then bytes, filled up with a pattern), write the
// scratch buffer, write nothing. The handler's statuses are those with a body (RFC 9110 section
// 15: not 1xx, 204 or 304), its field names canonical, and framing is the writer's (no
// Transfer-Encoding; a Content-Length only with the exact length of what it writes).
//
// The reply is read back by a strict reader of its own (status line, field lines, CR LF, then the
// body framed as RFC 9112 section 6.3 says for a response) and checked: the version follows the
// request; the status is the handler's first one, else 200; the handler's fields come first,
// sorted by name, cleaned, and only the last value set before the first write, with its
// Connection field gone only from a closing reply; then the added fields in the order Date,
// Content-Length, Content-Type, Connection, Transfer-Encoding, none the handler set; the date is
// the one given; a HEAD reply ends with its head, any other declares exactly one framing, and its
// body, de-chunked where chunked, equals what the handler wrote; a Content-Length equals the
// body; the chunks are the pieces that the 2048-byte response buffer passes on; a body without
// length only over HTTP/1.0 and closing. The reply's ending is checked against this target's own
// reading of the persistence rules (RFC 9112 section 9.3), not against the steps of the commit:
// the table by version, framing and the request's wishes, then what closes over it (an
// unanswered 100-continue, the handler's "close", an ambiguous body framing, a body too long to
// read, which also makes the close linger, or one that cannot be read), whether the discard is
// due, and what the reply's Connection fields say of it. The same scenario on a reused OutgoingReply
// gives the same bytes and ending as on a fresh one, and the reply is appended to what the buffer
// held.
//
// Run (fuzz preset build): build/fuzz/fuzz/reply_fuzz -dict=fuzz/reply.dict fuzz/corpus/reply
#include "fuzz_check.h"
#include "http1/outgoing_reply.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace greeter::http1;

constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr std::size_t kBuffer = 2048; // the response buffer, as the reply rules state it

// ---- Reading the input ----

class Input {
public:
    Input(const std::uint8_t *data, std::size_t size) : at_(data), end_(data + size) {}
    bool empty() const { return at_ == end_; }
    std::uint8_t byte() { return at_ == end_ ? 0 : *at_++; }
    std::size_t word() { return byte() | static_cast<std::size_t>(byte()) << 8; }
    std::string text(std::size_t n) {
        std::string t;
        while (t.size() < n && !empty())
            t.push_back(static_cast<char>(byte()));
        return t;
    }

private:
    const std::uint8_t *at_;
    const std::uint8_t *end_;
};

// A field value as a handler may set it: any byte but the controls other than tab, CR and LF,
// which the writer has to clean.
std::string valueText(std::string t) {
    for (char &c : t) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && c != '\t' && c != '\r' && c != '\n') || b == 0x7F)
            c = static_cast<char>(b ^ 0x40);
    }
    return t;
}

enum class StepKind { header, status, write, writeScratch };
struct Step {
    StepKind kind;
    std::string name, value; // header
    int status = 0;          // status
    std::string bytes;       // writes
};

struct Scenario {
    bool head = false;
    int major = 1, minor = 1;
    bool ambiguous = false, continueWrapped = false, bodyLimitMark = false;
    BodyFraming body;
    DiscardOutcome dueOutcome = DiscardOutcome::completed;
    std::vector<std::string> connectionLines;
    std::vector<Step> steps;
};

constexpr std::string_view kNames[] = {
    "Content-Type",           "Date", "Connection", "Location",      "Cache-Control", "X-A", "A-First",
    "X-Content-Type-Options", "Zz",   "Vary",       "Content-Length"};

Scenario readScenario(Input &in) {
    Scenario s;
    const std::uint8_t request = in.byte();
    s.head = (request & 1) != 0;
    static constexpr std::pair<int, int> kVersions[] = {{1, 0}, {1, 1}, {1, 2}, {2, 0}};
    std::tie(s.major, s.minor) = kVersions[(request >> 1) & 3];
    s.ambiguous = (request & 8) != 0;
    switch ((request >> 5) & 3) {
    case 0:
        break;
    case 1:
        s.body = BodyFraming{BodyKind::contentLength, 0};
        break;
    case 2:
        s.body = BodyFraming{BodyKind::contentLength, 100};
        break;
    case 3:
        s.body = BodyFraming{BodyKind::chunked, 0};
        break;
    }
    const bool atLeast11 = s.major > 1 || s.minor >= 1;
    s.continueWrapped = (request & 16) != 0 && atLeast11 && s.body.declaresBody();
    s.bodyLimitMark = (request & 128) != 0;
    static constexpr DiscardOutcome kOutcomes[] = {DiscardOutcome::completed, DiscardOutcome::tooLarge,
                                                   DiscardOutcome::failed};
    s.dueOutcome = kOutcomes[in.byte() % 3];
    for (int n = in.byte() % 4; n > 0; --n)
        s.connectionLines.push_back(in.text(in.byte() % 24));

    std::size_t written = 0;
    while (!in.empty() && s.steps.size() < 12) {
        Step step{};
        switch (in.byte() % 8) {
        case 0:
        case 1: {
            step.kind = StepKind::header;
            const std::uint8_t which = in.byte();
            if (which % 16 < std::size(kNames)) {
                step.name = kNames[which % 16];
            } else { // a made-up name that cannot be one the framing reads
                step.name = "X-";
                for (std::size_t n = 1 + which % 5; n > 0; --n)
                    step.name.push_back(static_cast<char>('a' + in.byte() % 26));
            }
            step.value = valueText(in.text(in.byte() % 40));
            break;
        }
        case 2: {
            step.kind = StepKind::status;
            step.status = 200 + static_cast<int>(in.word() % 400);
            if (step.status == 204 || step.status == 304)
                step.status = 200;
            break;
        }
        case 3:
        case 4:
        case 5:
        case 6: {
            step.kind = in.byte() % 4 == 0 ? StepKind::writeScratch : StepKind::write;
            const std::size_t word = in.word();
            // Mostly short writes; now and then one around or far beyond the buffer.
            const std::size_t length = word % 8 == 0 ? word % 5000 : word % 300;
            step.bytes = in.text(length);
            for (std::size_t i = step.bytes.size(); i < length; ++i)
                step.bytes.push_back(static_cast<char>('a' + i % 23));
            written += length;
            break;
        }
        case 7:
            step.kind = StepKind::write;
            break;
        }
        s.steps.push_back(std::move(step));
    }
    // A handler's own Content-Length states exactly what it writes.
    for (Step &step : s.steps)
        if (step.kind == StepKind::header && step.name == "Content-Length")
            step.value = std::to_string(written);
    return s;
}

// ---- Running it ----

struct Outcome {
    std::string bytes; // what emit appended
    Ending ending;
    bool discardDue = false;
    DiscardOutcome discard = DiscardOutcome::notNeeded;
};

Outcome run(OutgoingReply &response, const Scenario &s, greeter::text::ByteBuffer &scratch) {
    Request request;
    request.method = s.head ? "HEAD" : "GET";
    request.target = "/";
    request.path = "/";
    request.major = s.major;
    request.minor = s.minor;
    request.fields.push_back({"Host", "example"});
    for (const std::string &line : s.connectionLines)
        request.fields.push_back({"Connection", line});
    request.body = s.body;
    request.ambiguousFraming = s.ambiguous;

    response.reset(request, s.continueWrapped, scratch);
    if (s.bodyLimitMark)
        response.ending().atLeast(EndingKind::closeAfterLinger);
    for (const Step &step : s.steps) {
        switch (step.kind) {
        case StepKind::header:
            response.setHeader(step.name, step.value);
            break;
        case StepKind::status:
            response.setStatus(step.status);
            break;
        case StepKind::write:
            CHECK(response.write(step.bytes).written == step.bytes.size());
            break;
        case StepKind::writeScratch: {
            greeter::text::ByteBuffer &buffer = response.scratch();
            buffer.clear();
            buffer.append(step.bytes);
            CHECK(response.write(buffer.view()).written == step.bytes.size());
            break;
        }
        }
    }
    response.finishHandler();
    Outcome o;
    o.discardDue = response.commit();
    o.discard = o.discardDue ? s.dueOutcome : DiscardOutcome::notNeeded;
    response.applyDiscard(o.discard);
    greeter::text::ByteBuffer out;
    out.append("held");
    response.emit(kDate, out);
    CHECK(out.view().starts_with("held"));
    o.bytes = out.view().substr(4);
    o.ending = response.ending();
    return o;
}

// ---- An independent reading of the reply ----

bool isTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool isFieldValueChar(char c) { // VCHAR, obs-text, SP, HTAB (RFC 9110 section 5.5)
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || b == ' ' || (b > 0x20 && b != 0x7F);
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}
// One of the comma-separated elements, without surrounding spaces and tabs, is token.
bool lists(std::string_view value, std::string_view token) {
    while (true) {
        const std::size_t comma = value.find(',');
        std::string_view element = value.substr(0, comma);
        while (!element.empty() && (element.front() == ' ' || element.front() == '\t'))
            element.remove_prefix(1);
        while (!element.empty() && (element.back() == ' ' || element.back() == '\t'))
            element.remove_suffix(1);
        if (equalsIgnoringCase(element, token))
            return true;
        if (comma == std::string_view::npos)
            return false;
        value.remove_prefix(comma + 1);
    }
}
// token occurs, bounded on each side by the start or end, a comma, a space or a tab.
bool names(std::string_view value, std::string_view token) {
    const auto isBound = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
    for (std::size_t at = 0; at + token.size() <= value.size(); ++at)
        if (equalsIgnoringCase(value.substr(at, token.size()), token) && (at == 0 || isBound(value[at - 1])) &&
            (at + token.size() == value.size() || isBound(value[at + token.size()])))
            return true;
    return false;
}

struct Field {
    std::string name, value;
    bool operator==(const Field &) const = default;
};
enum class Framing { none, length, chunked, untilClose };
struct Parsed {
    int major = 0, minor = 0, status = 0;
    std::vector<Field> fields;
    Framing framing = Framing::none;
    std::string body;
    std::vector<std::size_t> chunks;
};

// Reads a response to a request that was HEAD or not. Fails a check on anything malformed.
Parsed readReply(std::string_view r, bool head) {
    Parsed p;
    auto line = [&]() {
        const std::size_t end = r.find("\r\n");
        CHECK(end != std::string_view::npos);
        const std::string_view l = r.substr(0, end);
        CHECK(l.find('\r') == std::string_view::npos && l.find('\n') == std::string_view::npos);
        r.remove_prefix(end + 2);
        return l;
    };
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };

    // status-line = HTTP-version SP status-code SP [ reason-phrase ] (RFC 9112 section 4)
    const std::string_view status = line();
    CHECK(status.size() >= 13 && status.starts_with("HTTP/") && isDigit(status[5]) && status[6] == '.' &&
          isDigit(status[7]) && status[8] == ' ' && isDigit(status[9]) && isDigit(status[10]) && isDigit(status[11]) &&
          status[12] == ' ');
    p.major = status[5] - '0';
    p.minor = status[7] - '0';
    p.status = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
    for (const char c : status.substr(13))
        CHECK(isFieldValueChar(c));

    // field-line = field-name ":" OWS field-value OWS (RFC 9112 section 5)
    while (true) {
        const std::string_view l = line();
        if (l.empty())
            break;
        const std::size_t colon = l.find(':');
        CHECK(colon != std::string_view::npos && colon > 0);
        const std::string_view name = l.substr(0, colon);
        for (const char c : name)
            CHECK(isTokenChar(c));
        std::string_view value = l.substr(colon + 1);
        CHECK(value.empty() || value.front() == ' '); // the writer puts one space after the colon
        if (!value.empty())
            value.remove_prefix(1);
        CHECK(value.empty() || (value.front() != ' ' && value.front() != '\t'));
        CHECK(value.empty() || (value.back() != ' ' && value.back() != '\t'));
        for (const char c : value)
            CHECK(isFieldValueChar(c));
        p.fields.push_back({std::string(name), std::string(value)});
    }

    std::vector<std::string_view> lengths, codings;
    for (const Field &f : p.fields) {
        if (equalsIgnoringCase(f.name, "Content-Length"))
            lengths.push_back(f.value);
        if (equalsIgnoringCase(f.name, "Transfer-Encoding"))
            codings.push_back(f.value);
    }
    CHECK(lengths.size() <= 1 && codings.size() <= 1);
    CHECK(lengths.empty() || codings.empty()); // never both (RFC 9112 section 6.2)

    // The body, as RFC 9112 section 6.3 frames a response.
    if (head) {
        p.framing = Framing::none;
        CHECK(r.empty());
    } else if (!codings.empty()) {
        CHECK(codings.front() == "chunked");
        p.framing = Framing::chunked;
        // chunk = chunk-size CRLF chunk-data CRLF; last-chunk = "0" CRLF; then an empty trailer
        // section and CRLF (RFC 9112 section 7.1). Sizes in lower-case hex without leading zeros.
        while (true) {
            const std::string_view size = line();
            CHECK(!size.empty() && size.size() <= 16 && (size == "0" || size.front() != '0'));
            std::size_t n = 0;
            for (const char c : size) {
                CHECK(isDigit(c) || (c >= 'a' && c <= 'f'));
                n = n * 16 + static_cast<std::size_t>(isDigit(c) ? c - '0' : c - 'a' + 10);
            }
            if (n == 0)
                break;
            CHECK(r.size() >= n + 2 && r.substr(n, 2) == "\r\n");
            p.body.append(r.substr(0, n));
            p.chunks.push_back(n);
            r.remove_prefix(n + 2);
        }
        CHECK(line().empty()); // no trailer fields
        CHECK(r.empty());
    } else if (!lengths.empty()) {
        p.framing = Framing::length;
        const std::string_view v = lengths.front();
        CHECK(!v.empty() && v.size() <= 19 && (v == "0" || v.front() != '0'));
        std::size_t n = 0;
        for (const char c : v) {
            CHECK(isDigit(c));
            n = n * 10 + static_cast<std::size_t>(c - '0');
        }
        CHECK(r.size() == n); // the declared length is the body, and nothing follows it
        p.body = r;
    } else {
        p.framing = Framing::untilClose;
        p.body = r;
    }
    return p;
}

// ---- What the request and the handler asked for ----

struct Expected {
    int status = 200;
    std::map<std::string, std::string> fields; // the last value of each name set before the first write
    std::string body;
    std::vector<std::size_t> pieces; // what the response buffer passes on, in order
    bool passedOnEarly = false;      // some piece went on before the handler finished
};

std::string cleaned(std::string_view v) {
    const auto isEdge = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!v.empty() && isEdge(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && isEdge(v.back()))
        v.remove_suffix(1);
    std::string out(v);
    std::replace_if(
        out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return out;
}

Expected expectedOf(const Scenario &s) {
    Expected e;
    bool wrote = false;
    std::size_t buffered = 0;
    for (const Step &step : s.steps) {
        switch (step.kind) {
        case StepKind::header:
            if (!wrote)
                e.fields[step.name] = step.value;
            break;
        case StepKind::status:
            if (!wrote)
                e.status = step.status; // the last one before the first write
            break;
        case StepKind::write:
        case StepKind::writeScratch: {
            wrote = true;
            e.body += step.bytes;
            // A write that fits the free space is stored; a larger one goes straight on from an
            // empty buffer, else tops the buffer up, which goes on, and the rest is treated alike.
            std::size_t rest = step.bytes.size();
            while (rest > 0) {
                const std::size_t space = kBuffer - buffered;
                if (rest <= space) {
                    buffered += rest;
                    break;
                }
                if (buffered == 0) {
                    e.pieces.push_back(rest);
                    e.passedOnEarly = true;
                    break;
                }
                rest -= space;
                e.pieces.push_back(kBuffer);
                buffered = 0;
                e.passedOnEarly = true;
            }
            break;
        }
        }
    }
    if (buffered > 0)
        e.pieces.push_back(buffered);
    return e;
}

void checkReply(const Scenario &s, const Outcome &o) {
    const Expected e = expectedOf(s);
    const Parsed p = readReply(o.bytes, s.head);
    const bool atLeast11 = s.major > 1 || s.minor >= 1;
    const bool close = o.ending.closes();

    // Status line.
    CHECK(p.major == 1 && p.minor == (atLeast11 ? 1 : 0));
    CHECK(p.status == e.status);

    // The handler's fields first, sorted by name and cleaned; its Connection field may be gone
    // from a closing reply only. Then the added fields, in their fixed order, none of them one
    // the handler set (but for a Connection field in place of the handler's).
    std::vector<Field> handler, withoutConnection;
    for (const auto &[name, value] : e.fields) {
        handler.push_back({name, cleaned(value)});
        if (name != "Connection")
            withoutConnection.push_back(handler.back());
    }
    const auto leads = [&](const std::vector<Field> &fields) {
        return fields.size() <= p.fields.size() && std::equal(fields.begin(), fields.end(), p.fields.begin());
    };
    static constexpr std::string_view kAdded[] = {"Date", "Content-Length", "Content-Type", "Connection",
                                                  "Transfer-Encoding"};
    const auto addedAfter = [&](std::size_t k,
                                bool replacesConnection) -> std::optional<std::map<std::string, std::string>> {
        std::map<std::string, std::string> added;
        std::size_t order = 0;
        for (std::size_t i = k; i < p.fields.size(); ++i) {
            const Field &f = p.fields[i];
            while (order < std::size(kAdded) && kAdded[order] != f.name)
                ++order;
            if (order == std::size(kAdded) ||
                (e.fields.contains(f.name) && !(f.name == "Connection" && replacesConnection)))
                return std::nullopt;
            ++order;
            added[f.name] = f.value;
        }
        return added;
    };
    // Both readings, with and without the handler's Connection field, fit only when the bytes are
    // the same either way; the whole one is taken then.
    std::optional<std::map<std::string, std::string>> reading;
    bool droppedConnection = false;
    if (leads(handler))
        reading = addedAfter(handler.size(), false);
    if (!reading && handler.size() != withoutConnection.size() && leads(withoutConnection)) {
        reading = addedAfter(withoutConnection.size(), true);
        droppedConnection = true;
    }
    CHECK(reading.has_value());
    if (droppedConnection)
        CHECK(close);
    std::map<std::string, std::string> &added = *reading;
    CHECK(added.contains("Date") == !e.fields.contains("Date"));
    CHECK(!added.contains("Date") || added["Date"] == kDate);
    CHECK(!added.contains("Content-Type") || (!added["Content-Type"].empty()));
    CHECK(added.contains("Content-Type") == (!e.fields.contains("Content-Type") && !e.body.empty()));

    // The body and its framing.
    const bool handlerLength = e.fields.contains("Content-Length");
    const bool autoLength = !handlerLength && !e.passedOnEarly && (!s.head || !e.body.empty());
    CHECK(added.contains("Content-Length") == autoLength);
    if (autoLength)
        CHECK(added["Content-Length"] == std::to_string(e.body.size()));
    const bool lengthFixed = autoLength || handlerLength;
    if (s.head) {
        CHECK(!added.contains("Transfer-Encoding"));
    } else {
        CHECK(p.body == e.body);
        switch (p.framing) {
        case Framing::length:
            CHECK(lengthFixed);
            break;
        case Framing::chunked: {
            CHECK(!lengthFixed && atLeast11);
            std::vector<std::size_t> pieces = e.pieces;
            std::erase(pieces, 0);
            CHECK(p.chunks == pieces);
            break;
        }
        case Framing::untilClose:
            CHECK(!lengthFixed && !atLeast11 && close);
            break;
        case Framing::none:
            CHECK(false);
        }
    }

    // Persistence, read from the reply rules themselves, not from the steps of the commit. The
    // request's wishes first, from its Connection lines, as the rules define them: it asks to close
    // when a line lists "close", or below HTTP/1.1 when none lists "keep-alive"; it wants close
    // when it asks to, or its first line names "close"; it wants HTTP/1.0 keep-alive when it is
    // exactly HTTP/1.0 and its first line names "keep-alive".
    bool listsClose = false, listsKeepAlive = false;
    for (const std::string &line : s.connectionLines) {
        listsClose = listsClose || lists(line, "close");
        listsKeepAlive = listsKeepAlive || lists(line, "keep-alive");
    }
    const std::optional<std::string> first =
        s.connectionLines.empty() ? std::nullopt : std::optional<std::string>(s.connectionLines.front());
    const bool asksClose = listsClose || (!atLeast11 && !listsKeepAlive);
    const bool wantsClose = asksClose || (first && names(*first, "close"));
    const bool wantsKeepAlive10 = s.major == 1 && s.minor == 0 && first && names(*first, "keep-alive");

    // The table of persistence: HTTP/1.1 and above stay open unless they want close, whatever the
    // framing; HTTP/1.0 stays open only when it wants keep-alive and the peer can find the end of
    // the reply (a fixed length, or HEAD).
    const bool tableKeepsOpen = atLeast11 ? !wantsClose : wantsKeepAlive10 && (s.head || lengthFixed);
    // What closes over the table before the discard: an unanswered 100-continue, a handler's
    // Connection "close", a body framing a peer in front may read otherwise, a body found too long
    // before (the OPTIONS mark, which also makes the close linger).
    const bool handlerCloses = e.fields.contains("Connection") && e.fields.at("Connection") == "close";
    const bool closesBeforeDiscard =
        !tableKeepsOpen || s.continueWrapped || handlerCloses || s.ambiguous || s.bodyLimitMark;
    // The discard is due exactly for a request with a body whose connection is not closing anyway;
    // a discard that finds the body too long closes with a linger, one that fails closes.
    CHECK(o.discardDue == (s.body.declaresBody() && !closesBeforeDiscard));
    const bool lingers = s.bodyLimitMark || o.discard == DiscardOutcome::tooLarge;
    CHECK(close ==
          (closesBeforeDiscard || o.discard == DiscardOutcome::tooLarge || o.discard == DiscardOutcome::failed));
    CHECK(o.ending.lingers() == lingers);
    CHECK(o.ending.kind() != EndingKind::closeAtOnce); // only the expectation check closes so

    // What the reply says of it. A body too long to read brings one Connection field, "close", for
    // HTTP/1.0 too. Otherwise a closing reply says close from HTTP/1.1 on (the handler's field
    // where it names close, else an added one in its place) and adds nothing below; a reply that
    // stays open adds "keep-alive" for HTTP/1.0 where the handler set no Connection field, and
    // nothing for HTTP/1.1 (where only a Connection field of the handler's may say close: one that
    // names it without being exactly "close" does not close).
    const auto saysClose = [&] {
        for (const Field &f : p.fields)
            if (f.name == "Connection" && names(f.value, "close"))
                return true;
        return false;
    };
    const std::size_t connectionFields = static_cast<std::size_t>(
        std::count_if(p.fields.begin(), p.fields.end(), [](const Field &f) { return f.name == "Connection"; }));
    if (o.discard == DiscardOutcome::tooLarge) {
        CHECK(connectionFields == 1 && added.contains("Connection") && added["Connection"] == "close");
    } else if (close) {
        CHECK(!atLeast11 || saysClose());
        CHECK(!added.contains("Connection") || (atLeast11 && added["Connection"] == "close"));
    } else if (!atLeast11) {
        CHECK(added.contains("Connection") == !e.fields.contains("Connection"));
        CHECK(!added.contains("Connection") || added["Connection"] == "keep-alive");
    } else {
        CHECK(!added.contains("Connection") && (e.fields.contains("Connection") || !saysClose()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in(data, size);
    const Scenario scenario = readScenario(in);

    greeter::text::ByteBuffer scratch;
    OutgoingReply fresh;
    const Outcome once = run(fresh, scenario, scratch);
    checkReply(scenario, once);

    // Reused after another reply (the other of GET and HEAD, over the other version, its
    // handler's steps in reverse order), the same scenario gives the same reply.
    Scenario other = scenario;
    other.head = !scenario.head;
    other.minor = scenario.minor == 0 ? 1 : 0;
    std::reverse(other.steps.begin(), other.steps.end());
    OutgoingReply reused;
    (void)run(reused, other, scratch);
    const Outcome again = run(reused, scenario, scratch);
    CHECK(again.bytes == once.bytes);
    CHECK(again.ending.kind() == once.ending.kind());
    return 0;
}
