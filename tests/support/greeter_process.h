// A real greeter binary serving port 8080 inside a private network namespace of the test process.
//
// The first use moves the calling test process into a network namespace of its own (as root, or
// through a user namespace where the system allows it) with loopback up, so every test process
// has its own port 8080 and tests run in parallel. netnsUnavailableReason() says why that failed,
// for GTEST_SKIP.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace greeter::testing {

// Empty when the private namespace is in place; else the reason it could not be made.
std::string netnsUnavailableReason();

struct ProcessOptions {
    std::vector<std::string> environment; // "NAME=value" entries added to a minimal environment
    std::optional<long> openFileLimit;    // RLIMIT_NOFILE for the child, soft and hard
    std::optional<long> softFileLimit;    // the child's soft RLIMIT_NOFILE alone (the hard one stays)
    bool waitForPort = true;              // wait until 127.0.0.1:8080 accepts
    std::vector<int> cpus;                // the child's CPU affinity mask; empty: the test's own
    std::string cgroup;                   // a cgroup directory that the child joins before it starts
                                          // the binary (status 125 when it cannot); empty: the test's
    std::vector<int> ignoredSignals;      // started with these signals ignored
    bool stderrReaderGone = false;        // standard error is a pipe whose reader has closed
    std::optional<int> acceptError;       // every accept4 of the child fails with this errno
                                          // (a seccomp filter; x86-64 only, see acceptErrorsInjectable)
};

class GreeterProcess {
public:
    GreeterProcess(const std::string &binary, const ProcessOptions &options = {});
    ~GreeterProcess();
    GreeterProcess(const GreeterProcess &) = delete;
    GreeterProcess &operator=(const GreeterProcess &) = delete;

    bool started() const { return pid_ > 0 && ready_; }
    pid_t pid() const { return pid_; }

    // Waits for the process to end; the wait status, or nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void signal(int sig);

    // What the process wrote so far (read without blocking).
    std::string readStderr();
    std::string readStdout();

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    bool reaped_ = false;
    int stderrFd_ = -1;
    int stdoutFd_ = -1;
    std::string stderr_;
    std::string stdout_;
};

// Whether ProcessOptions::acceptError can be honoured on this machine.
bool acceptErrorsInjectable();

// The two deliverables, which must behave identically.
std::vector<std::string> greeterBinaries();

// A test-name suffix for a parameter of greeterBinaries(): "greeter" or "greeter_src".
template <class ParamInfo> std::string binaryName(const ParamInfo &param) {
    return param.index == 0 ? "greeter" : "greeter_src";
}

} // namespace greeter::testing
