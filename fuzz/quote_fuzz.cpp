// Fuzzes the greeting with arbitrary bytes as the request path and checks what every greeting
// promises: framed by Hello, "...", well-formed UTF-8, no byte 00 to 1F or 7F, at least 9 and at
// most 9 + 6n bytes, equal to the HTML escape followed by the quoting step, and decodable back to
// the path by an independent unquote and unescape.
#include "../tests/text/text_oracle.h"
#include "text/greeting.h"
#include "text/html_escape.h"
#include "text/printable.h"
#include "text/quote.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace greeter::text;
    const std::string_view path(reinterpret_cast<const char *>(data), size);

    ByteBuffer buffer;
    appendGreeting(buffer, path);
    const std::string_view greeting = buffer.view();

    check(greeting.size() >= 9 && greeting.size() <= 9 + 6 * size);
    check(greeting.starts_with("Hello, \"") && greeting.ends_with('"'));
    check(oracle::isWellFormedUtf8(greeting));
    for (const char c : greeting)
        check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);

    std::string escaped;
    appendHtmlEscaped(escaped, path);
    ByteBuffer twoStep;
    twoStep.append("Hello, ");
    appendQuoted(twoStep, escaped);
    check(twoStep.view() == greeting);

    const auto unquoted = oracle::unquote(greeting.substr(7), {&isPrintable});
    check(unquoted.has_value() && *unquoted == escaped);
    const auto unescaped = oracle::htmlUnescape(*unquoted);
    check(unescaped.has_value() && *unescaped == path);

    // The unescaped quoting step round-trips as well: double quotes reach it there.
    ByteBuffer quoted;
    appendQuoted(quoted, path);
    const auto direct = oracle::unquote(quoted.view(), {&isPrintable});
    check(direct.has_value() && *direct == path);
    return 0;
}
