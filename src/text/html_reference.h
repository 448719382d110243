// Internal to src/text: the HTML escape table, shared by the escape on its own and by the quoting
// pass that fuses the escape into itself. Not for other folders.
#pragma once

#include <string_view>

namespace greeter::text::detail {

// The five bytes that the HTML escape replaces, in the order of the table below.
inline constexpr std::string_view kHtmlEscapedBytes = "&'<>\"";

// The character reference that replaces byte, or an empty view when the byte stands for itself.
// Apostrophe and double quote take decimal references.
constexpr std::string_view htmlReference(char byte) {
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

} // namespace greeter::text::detail
