#include "log/logger.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace greeter::log {
namespace {

std::mutex &lineLock() {
    static std::mutex lock; // the logger's one lock
    return lock;
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0)
            return; // standard error is gone or closed: nothing more to do
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

std::string formatLine(std::time_t when, std::string_view message) {
    // localtime_r follows TZ (empty or unknown zone: UTC; unset: /etc/localtime) once tzset ran.
    static std::once_flag zoneLoaded;
    std::call_once(zoneLoaded, [] { ::tzset(); });
    std::tm local{};
    ::localtime_r(&when, &local);
    char stamp[64];
    int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                          local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string line(stamp, n > 0 ? static_cast<std::size_t>(n) : 0);
    line.append(message);
    if (message.empty() || message.back() != '\n')
        line.push_back('\n');
    return line;
}

void print(std::string_view message) {
    std::lock_guard<std::mutex> guard(lineLock());
    writeAll(STDERR_FILENO, formatLine(std::time(nullptr), message));
}

void fatal(std::string_view message) {
    print(message);
    std::_Exit(1);
}

} // namespace greeter::log
