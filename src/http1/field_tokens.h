// Comma-separated lists and the tokens in them, for field values such as Transfer-Encoding,
// Trailer, Connection and Expect (the #rule of RFC 9110 5.6.1).
//
// Letters compare without regard to case (ASCII only) and every other byte exactly. The functions
// only read their arguments and keep no reference to them. An empty token is never found.
#pragma once

#include "http1/char_classes.h"

#include <cstddef>
#include <string_view>

namespace greeter::http1 {

// Calls visit with each comma-separated element of list in turn, trimmed of the bytes of inClass
// at both ends, empty elements included, until visit returns false: "a, ,b" gives "a", "", "b".
template <bool (*inClass)(char), typename Visit> void forEachListElement(std::string_view list, Visit visit) {
    for (;;) {
        const std::size_t comma = list.find(',');
        if (!visit(trim<inClass>(list.substr(0, comma))) || comma == std::string_view::npos)
            return;
        list.remove_prefix(comma + 1);
    }
}

// True when token occurs in value bounded on each side by the start or end of the value, a
// comma, a space or a tab: "keep-alive, Close" names "close", "xclose" and "close-x" do not.
[[nodiscard]] bool namesToken(std::string_view value, std::string_view token);

// True when one comma-separated element of value, trimmed of spaces and tabs at both ends,
// equals token: " Keep-Alive , CLOSE" lists "close", "close x" does not.
[[nodiscard]] bool listsToken(std::string_view value, std::string_view token);

} // namespace greeter::http1
