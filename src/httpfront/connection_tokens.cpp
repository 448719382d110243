/*
 * Two ASCII case-insensitive searches for a token in a field value: one accepts it between spaces,
 * tabs or commas, the other only as a whole comma-separated element.
 */
#include "httpfront/connection_tokens.h"
namespace greeter::httpfront {
namespace {
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}
bool isBound(char c) {
    return c == ',' || c == ' ' || c == '\t';
}
} // namespace
// For the token "100-continue", "x 100-Continue" matches but "100-continues" does not: the byte
// after the match is no bound.
bool namesToken(std::string_view value, std::string_view token) {
    // The sum on the left avoids an unsigned subtraction that would wrap when token is longer than
    // value.
    for (std::size_t i = 0; i + token.size() <= value.size(); ++i) {
        if (equalsIgnoreCase(value.substr(i, token.size()), token) && (i == 0 || isBound(value[i - 1])) &&
            (i + token.size() == value.size() || isBound(value[i + token.size()])))
            return true;
    }
    return false;
}
bool listsToken(std::string_view value, std::string_view token) {
    while (true) {
        std::size_t comma = value.find(',');
        // Without a comma, find gives npos and substr takes the rest, so the last element is still
        // compared before the loop ends.
        std::string_view element = value.substr(0, comma);
        while (!element.empty() && (element.front() == ' ' || element.front() == '\t'))
            element.remove_prefix(1);
        while (!element.empty() && (element.back() == ' ' || element.back() == '\t'))
            element.remove_suffix(1);
        if (equalsIgnoreCase(element, token))
            return true;
        if (comma == std::string_view::npos)
            return false;
        value.remove_prefix(comma + 1);
    }
}
} // namespace greeter::httpfront
