// Token tests on header field values such as Connection and Expect.
//
// Both functions compare ASCII letters without regard to case and every other byte exactly. They
// only read their arguments and keep no reference to them. An empty token is never found.
#pragma once

#include <string_view>

namespace greeter::http1 {

// True when token occurs in value bounded on each side by the start or end of the value, a
// comma, a space or a tab: "keep-alive, Close" names "close", "xclose" and "close-x" do not.
[[nodiscard]] bool namesToken(std::string_view value, std::string_view token);

// True when one comma-separated element of value, trimmed of spaces and tabs at both ends,
// equals token: " Keep-Alive , CLOSE" lists "close", "close x" does not.
[[nodiscard]] bool listsToken(std::string_view value, std::string_view token);

} // namespace greeter::http1
