#include "support/greeter_process.h"

#include "support/raw_client.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace greeter::testing {
namespace {

bool bringLoopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

void writeFile(const char *path, const std::string &text) {
    std::ofstream(path) << text;
}

// Returns "" on success, else the reason. A network namespace alone needs privilege; without it, a
// user namespace created in the same call grants the needed rights. That second call fails in a
// process that already has several threads.
std::string enterPrivateNetns() {
    if (::unshare(CLONE_NEWNET) == 0)
        return bringLoopbackUp() ? "" : "cannot bring loopback up in the private network namespace";
    // Saved now because later calls may overwrite errno. The ids are also read before the second
    // unshare, since inside a user namespace without mappings they would read as the overflow ids.
    int rootError = errno;
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
        // The order matters: without privilege, the kernel refuses gid_map until setgroups is
        // denied. Each map covers one id and maps it to itself, for example "1000 1000 1".
        writeFile("/proc/self/setgroups", "deny");
        writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
        return bringLoopbackUp() ? "" : "cannot bring loopback up in the user network namespace";
    }
    return std::string("no private network namespace (needs root or user namespaces): ") + std::strerror(rootError);
}

} // namespace

std::string netnsUnavailableReason() {
    // The static runs the move once per process; later calls return the same answer instead of
    // entering yet another namespace.
    static const std::string reason = enterPrivateNetns();
    return reason;
}

namespace {

#if defined(__x86_64__)
// Makes every accept4 of this process (and what it executes) fail with error.
bool failAccept4With(int error) {
    // Jump offsets count the instructions to skip. A matching architecture skips the first ALLOW;
    // any other is let through, since call numbers differ between architectures. Then accept4
    // falls through to the ERRNO return, and every other call skips it to the last ALLOW.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept4, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without privilege, the kernel accepts a filter only after no_new_privs is set. Both survive
    // execve.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
#else
bool failAccept4With(int) {
    return false;
}
#endif

} // namespace

bool acceptErrorsInjectable() {
#if defined(__x86_64__)
    return true;
#else
    return false;
#endif
}

std::vector<std::string> greeterBinaries() {
    return {GREETER_BIN, GREETER_SRC_BIN};
}

// The child applies the options and then executes the binary; exit status 125 means joining the
// cgroup failed, 126 the accept filter, 127 the execve. The pipes are close-on-exec, but the
// copies dup2 makes on descriptors 1 and 2 are not, so those reach the server.
GreeterProcess::GreeterProcess(const std::string &binary, const ProcessOptions &options) {
    int errPipe[2], outPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0)
        return;
    if (options.stderrReaderGone) { // closed before the child exists: no reader at any time
        ::close(errPipe[0]);
        // The later fcntl, the reads and the destructor all skip a negative descriptor.
        errPipe[0] = -1;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(errPipe[1], STDERR_FILENO);
        ::dup2(outPipe[1], STDOUT_FILENO);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, STDIN_FILENO);
        // Only the three standard streams: what the test runner left open must not count against
        // the child's descriptor limit.
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        if (!options.cpus.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int cpu : options.cpus)
                CPU_SET(cpu, &set);
            ::sched_setaffinity(0, sizeof set, &set);
        }
        // The child moves itself before execve, so the server runs in the cgroup from its start.
        if (!options.cgroup.empty()) {
            const std::string procs = options.cgroup + "/cgroup.procs";
            const std::string pid = std::to_string(::getpid());
            int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 || ::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()))
                ::_exit(125);
            ::close(fd);
        }
        if (options.openFileLimit) {
            rlimit limit{static_cast<rlim_t>(*options.openFileLimit), static_cast<rlim_t>(*options.openFileLimit)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        // Lowers or raises only the soft limit and keeps the hard one, whereas openFileLimit sets
        // both. Coming second, it sees the hard limit set above.
        if (options.softFileLimit) {
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(*options.softFileLimit);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        // The environment is built from scratch, so apart from the sanitizer options nothing leaks
        // in from the test runner.
        std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char *value = ::getenv(name))
                env.push_back(std::string(name) + "=" + value);
        for (const std::string &e : options.environment)
            env.push_back(e);
        // These pointers refer into the strings of env, so env must not change from here on.
        std::vector<char *> envp;
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        char *argv[] = {const_cast<char *>(binary.c_str()), nullptr};
        ::signal(SIGPIPE, SIG_DFL);
        // Ignored signals stay ignored across execve. This follows the SIGPIPE reset so that a
        // test can list SIGPIPE too.
        for (int sig : options.ignoredSignals)
            ::signal(sig, SIG_IGN);
        if (options.acceptError && !failAccept4With(*options.acceptError))
            ::_exit(126);
        ::execve(binary.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(errPipe[1]);
    ::close(outPipe[1]);
    // With the parent's write ends closed, a read reports end of file once no process holds the
    // child's ends. Non-blocking mode lets a read of an empty pipe return at once.
    stderrFd_ = errPipe[0];
    stdoutFd_ = outPipe[0];
    if (stderrFd_ >= 0)
        ::fcntl(stderrFd_, F_SETFL, O_NONBLOCK);
    ::fcntl(stdoutFd_, F_SETFL, O_NONBLOCK);
    if (pid_ < 0)
        return;
    // Here ready_ says only that the fork succeeded, not that the binary could be executed.
    if (!options.waitForPort) {
        ready_ = true;
        return;
    }
    // Tries to connect about every 5 ms for up to 10 s, and gives up early, with ready_ not set,
    // when the child has already ended.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (RawClient::connect("127.0.0.1", 8080).connected()) {
            ready_ = true;
            return;
        }
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

GreeterProcess::~GreeterProcess() {
#if defined(GREETER_LEAK_CHECK_STOP)
    // A leak-checking build ends through its leak checker, which wants no connection left open.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGUSR2);
        // A status obtained here also sets reaped_, so the SIGKILL below is sent only if this wait
        // timed out.
        std::optional<int> status = wait(std::chrono::seconds(15));
        if (!status)
            ADD_FAILURE() << "the server did not end within 15 s of SIGUSR2";
        else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
            ADD_FAILURE() << "the server's leak check failed (status " << *status << "): " << readStderr();
    }
#endif
    // Waiting after the kill leaves no zombie and ensures the child has ended before a next one
    // starts.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (stderrFd_ >= 0)
        ::close(stderrFd_);
    if (stdoutFd_ >= 0)
        ::close(stdoutFd_);
}

void GreeterProcess::signal(int sig) {
    if (pid_ > 0 && !reaped_)
        ::kill(pid_, sig);
}

// Returns the raw waitpid status, to be read with WIFEXITED and its kin. The child is checked
// before the deadline, so a timeout of 0 still polls once.
std::optional<int> GreeterProcess::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        if (!reaped_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

namespace {
// Stops when the pipe is empty, at end of file or on an error, without telling them apart.
void drain(int fd, std::string &into) {
    char buffer[4096];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
        into.append(buffer, static_cast<std::size_t>(n));
}
} // namespace

// Returns everything read since the start, not only what is new. A pipe has a limited capacity, so
// a child that writes a lot can block until this is called.
std::string GreeterProcess::readStderr() {
    drain(stderrFd_, stderr_);
    return stderr_;
}

std::string GreeterProcess::readStdout() {
    drain(stdoutFd_, stdout_);
    return stdout_;
}

} // namespace greeter::testing
