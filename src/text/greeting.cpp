#include "text/greeting.h"

#include "text/quote_content.h"

namespace greeter::text {

namespace {

constexpr detail::Opening kOpening{{'H', 'e', 'l', 'l', 'o', ',', ' ', '"'}, 8};

} // namespace

void appendGreeting(ByteBuffer &out, std::string_view path) {
    // The HTML escape only replaces ASCII bytes, which never occur inside a multi-byte sequence, so
    // escaping a unit at a time while quoting gives the same bytes as escaping the whole path first.
    detail::appendQuoted<detail::QuoteMode::htmlEscapeAndQuote>(out, kOpening, path);
}

} // namespace greeter::text
