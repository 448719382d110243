#include "http1/field_tokens.h"

namespace greeter::http1 {
namespace {

bool isBoundary(char c) {
    return c == ',' || isSpaceOrTab(c);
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
    bool found = false;
    forEachListElement<isSpaceOrTab>(value, [&](std::string_view element) {
        found = equalsIgnoreCase(element, token);
        return !found;
    });
    return found;
}

} // namespace greeter::http1
