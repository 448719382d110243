// Helpers of the fault tests: a fixture that runs a suite against both binaries, a look at the
// server's descriptors and memory through /proc, and requests for multi-megabyte greetings.
#pragma once

#include "support/greeter_process.h"
#include "support/raw_client.h"

#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <thread>

namespace greeter::testing {

class FaultTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (std::string reason = netnsUnavailableReason(); !reason.empty())
            GTEST_SKIP() << reason;
    }
};

// Open descriptors of a process; 0 when /proc cannot tell.
inline std::size_t openDescriptors(pid_t pid) {
    std::size_t count = 0;
    DIR *dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (dirent *entry = dir ? ::readdir(dir) : nullptr)
        if (entry->d_name[0] != '.')
            ++count;
    if (dir)
        ::closedir(dir);
    return count;
}

// Waits until the process holds at most limit descriptors; false on time-out.
inline bool descriptorsFallTo(pid_t pid, std::size_t limit, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (openDescriptors(pid) > limit) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Waits until every thread of the process is stopped (by SIGSTOP); false on time-out or when
// /proc cannot tell.
inline bool allThreadsStopped(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (;;) {
        std::size_t threads = 0, stopped = 0;
        DIR *dir = ::opendir(tasks.c_str());
        while (dirent *entry = dir ? ::readdir(dir) : nullptr) {
            if (entry->d_name[0] == '.')
                continue;
            ++threads;
            // The state follows the parenthesised command name, which may itself hold spaces.
            std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
            std::string line;
            std::getline(stat, line);
            std::size_t close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T')
                ++stopped;
        }
        if (dir)
            ::closedir(dir);
        if (threads > 0 && stopped == threads)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A "Vm..." figure of /proc/PID/status in kB (VmRSS, VmHWM); -1 when absent.
inline long statusKb(pid_t pid, const std::string &field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field + ":"))
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

inline bool running(GreeterProcess &server) {
    return !server.wait(std::chrono::milliseconds(0)).has_value();
}

inline std::string repeated(std::string_view piece, std::size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// Requests for large greetings, their targets within the header budget. A DEL byte, sent as %7F,
// is written as the six characters \u007f; a raw 0xFF byte, which is no UTF-8, as the four
// characters \xff. The largest one exceeds the kernel's largest send buffer (4 MiB by default),
// so the server itself still holds part of it while its peer does not read.
constexpr std::size_t kMidDels = 21000;   // a 126 KB greeting
constexpr std::size_t kBigDels = 346000;  // a 2 MB greeting from a 1 MB request
constexpr std::size_t kHugeFfs = 1048000; // a 4 MB greeting from a 1 MB request

inline std::string delRequest(std::size_t dels, const char *version = "HTTP/1.1") {
    return "GET /" + repeated("%7F", dels) + " " + version + "\r\nHost: x\r\n\r\n";
}
inline std::string delGreeting(std::size_t dels) {
    return "Hello, \"/" + repeated("\\u007f", dels) + "\"";
}

inline std::string ffRequest(std::size_t count) {
    return "GET /" + std::string(count, '\xff') + " HTTP/1.1\r\nHost: x\r\n\r\n";
}
inline std::string ffGreeting(std::size_t count) {
    return "Hello, \"/" + repeated("\\xff", count) + "\"";
}

} // namespace greeter::testing
