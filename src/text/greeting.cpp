#include "text/greeting.h"

#include "text/quote_content.h"

namespace greeter::text {

namespace {

constexpr std::string_view kOpening = "Hello, \"";

} // namespace

void appendGreeting(ByteBuffer &out, std::string_view path) {
    // The HTML escape only replaces ASCII bytes, which never occur inside a multi-byte sequence, so
    // escaping a unit at a time while quoting gives the same bytes as escaping the whole path first.
    out.append(kOpening);
    detail::appendQuotedRest<detail::QuoteMode::htmlEscapeAndQuote>(out, path);
}

} // namespace greeter::text
