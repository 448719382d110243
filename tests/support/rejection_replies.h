// The raw rejection replies as a peer must receive them, byte for byte, for wire tests.
#pragma once

#include <string>

namespace greeter::testing {

inline const std::string kRejectionFields = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
inline const std::string kPlain400 = "HTTP/1.1 400 Bad Request" + kRejectionFields + "400 Bad Request";
inline const std::string k501 = "HTTP/1.1 501 Not Implemented" + kRejectionFields + "Unsupported transfer encoding";
inline const std::string k431 =
    "HTTP/1.1 431 Request Header Fields Too Large" + kRejectionFields + "431 Request Header Fields Too Large";

// The 400 reply that names its reason in the status line and the body.
inline std::string reasoned400(const std::string &reason) {
    std::string t = "400 Bad Request: " + reason;
    return "HTTP/1.1 " + t + kRejectionFields + t;
}

} // namespace greeter::testing
