// The standard logger: the one process-wide logger, writing timestamped lines to standard error.
//
// Each line is "YYYY/MM/DD HH:MM:SS " in local time (the zone that TZ names; UTC for an empty TZ
// or a zone that cannot be loaded; /etc/localtime when TZ is unset), the message, and a newline
// unless the message already ends with one. A line is formed under one lock and handed to
// standard error in a single write, so lines of concurrent threads never interleave. A failed
// write is ignored.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace greeter::log {

// Writes one line.
void print(std::string_view message);

// Writes one line, then ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

// The line for message at the given instant, in the process's local time zone. Exposed for tests.
std::string formatLine(std::time_t when, std::string_view message);

} // namespace greeter::log
