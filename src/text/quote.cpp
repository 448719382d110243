#include "text/quote.h"

#include "text/quote_content.h"

namespace greeter::text {

void appendQuoted(ByteBuffer &out, std::string_view in) {
    out.push_back('"');
    detail::appendQuotedRest<detail::QuoteMode::quoteOnly>(out, in);
}

} // namespace greeter::text
