/*
 * Builds error texts in layers: NetError puts its operation and address before SysError's text,
 * which puts the call before errnoText's wording.
 */
#include "net/sys_error.h"

#include <cstring>

namespace greeter::net {

std::string errnoText(int code) {
    const char *description = ::strerrordesc_np(code); // nullptr for numbers without a description
    if (description == nullptr)
        return "errno " + std::to_string(code);
    std::string text(description);
    // Only an ASCII capital changes: "Permission denied" becomes "permission denied".
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string SysError::text() const {
    return std::string(call) + ": " + errnoText(code);
}

std::string NetError::text() const {
    return op + " tcp " + address + ": " + cause.text();
}

} // namespace greeter::net
