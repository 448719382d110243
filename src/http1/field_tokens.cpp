#include "http1/field_tokens.h"

#include "http1/char_classes.h"

#include <cstddef>

namespace greeter::http1 {
namespace {

bool isBoundary(char c) {
    return c == ',' || c == ' ' || c == '\t';
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isSpaceOrTab(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpaceOrTab(s.back()))
        s.remove_suffix(1);
    return s;
}

} // namespace

bool namesToken(std::string_view value, std::string_view token) {
    if (token.empty() || token.size() > value.size())
        return false;
    // Every position is tried: an occurrence that fails its bounds ("xclose") may be followed
    // by one that passes ("xclose close").
    for (std::size_t at = 0; at + token.size() <= value.size(); ++at) {
        if (at > 0 && !isBoundary(value[at - 1]))
            continue;
        const std::size_t end = at + token.size();
        if (end < value.size() && !isBoundary(value[end]))
            continue;
        if (equalsIgnoreCase(value.substr(at, token.size()), token))
            return true;
    }
    return false;
}

bool listsToken(std::string_view value, std::string_view token) {
    if (token.empty())
        return false;
    while (true) {
        const std::size_t comma = value.find(',');
        if (equalsIgnoreCase(trimBlanks(value.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            return false;
        value.remove_prefix(comma + 1);
    }
}

} // namespace greeter::http1
