/*
 * Scans the input once and appends each unescaped stretch in one piece: "a<b" goes out as "a",
 * "&lt;" and "b".
 */
#include "text/html_escape.h"

#include "text/html_reference.h"

#include <cstddef>

namespace greeter::text {

void appendHtmlEscaped(std::string &out, std::string_view in) {
    std::size_t runStart = 0; // first byte not yet appended
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::string_view replacement = detail::htmlReference(in[i]);
        if (replacement.empty())
            continue;
        out.append(in.substr(runStart, i - runStart));
        out.append(replacement);
        runStart = i + 1;
    }
    // After a final escaped byte runStart equals in.size(), which substr accepts, giving an empty
    // tail.
    out.append(in.substr(runStart));
}

} // namespace greeter::text
