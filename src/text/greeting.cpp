#include "text/greeting.h"

#include "text/quote_content.h"

#include <cstring>

namespace greeter::text {

namespace {

constexpr std::string_view kOpening = "Hello, \"";

// Copies n <= 16 bytes as two fixed-size pieces that may overlap, which the compiler turns into a
// few moves instead of a call.
void copyShort(char *to, const char *from, std::size_t n) {
    if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i)
            to[i] = from[i];
    }
}

} // namespace

void appendGreeting(std::string &out, std::string_view path) {
    // Most paths are short and hold nothing to escape. Such a path is copied into a local block
    // behind the opening, tested there in one step, and the block goes out in one append.
    if (path.size() <= detail::kBlockBytes) {
        char block[kOpening.size() + detail::kBlockBytes + 1] = {};
        std::memcpy(block, kOpening.data(), kOpening.size());
        char *const content = block + kOpening.size();
        copyShort(content, path.data(), path.size());
        if (detail::isPlainBlock(content, path.size(), detail::QuoteMode::htmlEscapeAndQuote)) {
            content[path.size()] = '"';
            out.append(block, kOpening.size() + path.size() + 1);
            return;
        }
    }

    // The HTML escape only replaces ASCII bytes, which never occur inside a multi-byte sequence, so
    // escaping a unit at a time while quoting gives the same bytes as escaping the whole path first.
    // Every path byte yields at least one byte: the exact size when nothing needs an escape.
    out.reserve(out.size() + kOpening.size() + path.size() + 1);
    out.append(kOpening);
    detail::appendQuotedContent(out, path, detail::QuoteMode::htmlEscapeAndQuote);
    out.push_back('"');
}

} // namespace greeter::text
