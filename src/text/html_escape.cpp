#include "text/html_escape.h"

#include <cstddef>

namespace greeter::text {

namespace {

// The replacement of byte, or an empty view when the byte stands for itself.
constexpr std::string_view htmlReplacement(char byte) {
    switch (byte) {
    case '&':
        return "&amp;";
    case '\'':
        return "&#39;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&#34;";
    default:
        return {};
    }
}

} // namespace

void appendHtmlEscaped(std::string &out, std::string_view in) {
    std::size_t runStart = 0; // first byte not yet appended
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::string_view replacement = htmlReplacement(in[i]);
        if (replacement.empty())
            continue;
        out.append(in.substr(runStart, i - runStart));
        out.append(replacement);
        runStart = i + 1;
    }
    out.append(in.substr(runStart));
}

} // namespace greeter::text
