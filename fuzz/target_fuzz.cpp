// Target parsing under arbitrary bytes.
//
// The whole input is the target, parsed in both modes. Checks:
// - the fixed failures: a control byte fails both modes; an empty target and a ":" first fail
//   the request mode; a target beginning with "/" parses exactly when its path escapes are valid;
// - the parts of each form: the scheme is lower-case, a scheme, and the start of the target; the
//   path begins with "/" where the form has one; the raw query is what follows the first "?";
//   views lie inside the target or the request's own storage;
// - the path equals an independent decoding of the raw path, and re-encoding every byte of it
//   after its leading "/" as an escape (upper or lower case hex) parses to the same parts again;
// - a parse into a request that held another target gives the same parts as a fresh one;
// - "*" and only "*" is the asterisk form; the authority mode parses exactly as "http://" + target
//   in the request mode, with the scheme cleared.
//
// Run (fuzz preset build): build/fuzz/fuzz/target_fuzz fuzz/corpus/target
#include "../tests/http1/request_snapshot.h"
#include "fuzz_check.h"
#include "http1/request.h"
#include "http1/target_parser.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using greeter::http1::parseTarget;
using greeter::http1::Request;
using greeter::http1::TargetForm;
using greeter::http1::TargetMode;

// A parse's outcome: whether the target was accepted, and then its parts.
struct Parts : greeter::http1::TargetSnapshot {
    bool ok = false;

    bool operator==(const Parts &) const = default;
};

bool within(std::string_view view, std::string_view range) {
    return view.empty() || (view.data() >= range.data() && view.data() + view.size() <= range.data() + range.size());
}

Parts parse(std::string_view target, TargetMode mode, Request &request) {
    Parts p;
    p.ok = parseTarget(target, mode, request);
    if (!p.ok)
        return p;
    const std::string_view storage = request.ownStorage();
    for (std::string_view v : {request.scheme, request.user, request.password, request.targetHost, request.opaque,
                               request.path, request.rawQuery.value_or(std::string_view{})})
        CHECK(within(v, target) || within(v, storage));
    static_cast<greeter::http1::TargetSnapshot &>(p) = greeter::http1::targetSnapshotOf(request);
    return p;
}

Parts parseFresh(std::string_view target, TargetMode mode) {
    Request request;
    return parse(target, mode, request);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decoding of a raw path: every "%" followed by two hex digits stands for that byte.
std::optional<std::string> decodePath(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        if (i + 2 >= raw.size() || hexValue(raw[i + 1]) < 0 || hexValue(raw[i + 2]) < 0)
            return std::nullopt;
        out += static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
        i += 2;
    }
    return out;
}

// Every byte as an escape, hex digits in upper or lower case by position.
std::string encodeAll(std::string_view bytes) {
    static constexpr char kUpper[] = "0123456789ABCDEF";
    static constexpr char kLower[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char *digits = i % 2 == 0 ? kUpper : kLower;
        const auto b = static_cast<unsigned char>(bytes[i]);
        out += '%';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool isControl(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

bool isSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Where the raw path of a parsed target begins and ends.
struct PathRange {
    std::size_t begin, end;
};

PathRange rawPathRange(std::string_view target, const Parts &p) {
    const std::size_t end = std::min(target.find('?'), target.size());
    std::size_t begin = 0;
    if (p.form == TargetForm::authority) {
        begin = target.substr(0, end).find('/');
    } else if (p.form == TargetForm::absolute) {
        begin = p.scheme.size() + 1;
        if (p.hasAuthority)
            begin = target.substr(0, end).find('/', begin + 2);
    }
    return {std::min(begin, end), end};
}

void checkForm(std::string_view target, TargetMode mode, const Parts &p) {
    CHECK(p.path.size() <= target.size());
    CHECK(!p.hasPassword || p.hasUserinfo);
    CHECK(!p.hasUserinfo || p.hasAuthority);
    CHECK(p.hasAuthority || (p.targetHost.empty() && !p.hasUserinfo));

    // The raw query is what follows the first "?".
    if (p.form != TargetForm::asterisk) {
        const std::size_t q = target.find('?');
        CHECK(p.rawQuery.has_value() == (q != std::string_view::npos));
        if (p.rawQuery)
            CHECK(*p.rawQuery == target.substr(q + 1));
    }

    if (mode == TargetMode::authority) {
        CHECK(p.form == TargetForm::authority && p.hasAuthority && p.scheme.empty() && p.opaque.empty());
    } else {
        CHECK(p.form != TargetForm::authority);
        const bool schemed = p.form == TargetForm::absolute || p.form == TargetForm::opaque;
        CHECK(p.scheme.empty() != schemed);
        if (schemed) {
            // Lower-case, a letter first, and the target's own scheme.
            CHECK(p.scheme[0] >= 'a' && p.scheme[0] <= 'z');
            for (char c : p.scheme)
                CHECK(isSchemeChar(c));
            CHECK(target.size() > p.scheme.size() && target[p.scheme.size()] == ':');
            for (std::size_t i = 0; i < p.scheme.size(); ++i)
                CHECK(lower(target[i]) == p.scheme[i]);
        }
    }

    switch (p.form) {
    case TargetForm::asterisk:
        CHECK(target == "*" && p.path == "*" && !p.rawQuery && !p.hasAuthority);
        return;
    case TargetForm::opaque:
        CHECK(p.path.empty() && !p.hasAuthority && !p.opaque.starts_with('/'));
        return;
    case TargetForm::origin:
        CHECK(p.path.starts_with('/') && !p.hasAuthority && p.opaque.empty());
        break;
    case TargetForm::absolute:
    case TargetForm::authority:
        CHECK((p.path.empty() || p.path.starts_with('/')) && p.opaque.empty());
        break;
    }

    // The path is the decoded raw path.
    const PathRange range = rawPathRange(target, p);
    const std::optional<std::string> decoded = decodePath(target.substr(range.begin, range.end - range.begin));
    CHECK(decoded.has_value() && *decoded == p.path);

    // With every byte after the leading "/" escaped, the target reads the same.
    if (!p.path.empty()) {
        std::string encoded(target.substr(0, range.begin));
        encoded += '/';
        encoded += encodeAll(std::string_view(p.path).substr(1));
        encoded += target.substr(range.end);
        CHECK(parseFresh(encoded, mode) == p);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char *>(data), size);
    bool hasControl = false;
    for (char c : target)
        hasControl = hasControl || isControl(c);

    for (const TargetMode mode : {TargetMode::request, TargetMode::authority}) {
        const Parts p = parseFresh(target, mode);

        // Deterministic, and blind to what the request held before: parse a longer target in the
        // other mode, then one with every part, into the same request first.
        Request reused;
        const std::string longer = std::string(target) + "/%41" + std::string(target);
        (void)parse(longer, mode == TargetMode::request ? TargetMode::authority : TargetMode::request, reused);
        CHECK(parse("HTTP://u%41:p@h%C3%A9:1/p%41?q", TargetMode::request, reused).ok);
        CHECK(parse(target, mode, reused) == p);
        CHECK(parseFresh(target, mode) == p);

        if (hasControl)
            CHECK(!p.ok);
        if (mode == TargetMode::request) {
            if (target.empty() || target[0] == ':')
                CHECK(!p.ok);
            CHECK((p.ok && p.form == TargetForm::asterisk) == (target == "*"));
            // Without a scheme, only the path escapes decide.
            if (target.starts_with('/') && !hasControl)
                CHECK(p.ok == decodePath(target.substr(0, target.find('?'))).has_value());
        }
        if (p.ok)
            checkForm(target, mode, p);
    }

    // The authority mode is the request mode of "http://" + target, scheme cleared.
    const Parts connect = parseFresh(target, TargetMode::authority);
    Parts absolute = parseFresh("http://" + std::string(target), TargetMode::request);
    CHECK(connect.ok == absolute.ok);
    if (absolute.ok) {
        CHECK(absolute.form == TargetForm::absolute && absolute.scheme == "http");
        absolute.form = TargetForm::authority;
        absolute.scheme.clear();
        CHECK(absolute == connect);
    }
    return 0;
}
