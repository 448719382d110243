/*
 * Runs the shared quoting pass without HTML escapes.
 */
#include "text/quote.h"

#include "text/quote_content.h"

namespace greeter::text {

void appendQuoted(ByteBuffer &out, std::string_view in) {
    // The pass adds the closing quote.
    detail::appendQuoted<detail::QuoteMode::quoteOnly>(out, {{'"'}, 1}, in);
}

} // namespace greeter::text
