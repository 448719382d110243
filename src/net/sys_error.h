// Errors of system calls as values, and the texts they read as.
//
// A failed call reads as its name, ": " and the C library's description of the error number
// with its first letter in lower case ("bind: address already in use"); a number without a
// description reads "errno N".
#pragma once

#include <string>
#include <string_view>

namespace greeter::net {

// The description of an error number, first letter lower-cased; "errno N" when there is none.
std::string errnoText(int code);

struct SysError {
    const char *call = ""; // the system call's name, e.g. "bind", "accept4"
    int code = 0;          // errno

    std::string text() const;
};

// A network operation that failed: "listen tcp :8080: bind: address already in use".
struct NetError {
    std::string op;      // "listen" or "accept"
    std::string address; // host:port as in joinHostPort
    SysError cause;

    std::string text() const;
};

} // namespace greeter::net
