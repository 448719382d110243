// The real binaries started in a cgroup of the test's own with a CPU quota: they run one reactor
// (one epoll instance, one thread) per CPU they may use, the smaller of the CPUs of their affinity
// mask and the quota rounded up.
#include "net/cgroup_limits.h"
#include "support/greeter_process.h"
#include "support/raw_client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace greeter::testing {
namespace {

// Threads that a server runs besides its reactors: a leak-checking build waits for its stop
// signal on one more.
#if defined(GREETER_LEAK_CHECK_STOP)
constexpr int kOtherThreads = 1;
#else
constexpr int kOtherThreads = 0;
#endif

bool writeFile(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A cgroup made for one test, with a CPU quota, removed at the end (once its processes are gone).
// Version 1 where the test's own cgroup of the cpu controller is of version 1 (a child of it),
// else version 2 (a child of the root, the one cgroup that may both hold processes and hand the
// cpu controller to its children).
class QuotaCgroup {
public:
    QuotaCgroup(long quota, long period) {
        static int made = 0;
        const std::string name = "/greeter-test-quota-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
        std::istringstream lines(readFile("/proc/self/cgroup"));
        std::string line, v1Hierarchy, v1Path;
        while (std::getline(lines, line)) {
            const std::size_t first = line.find(':'), second = line.find(':', first + 1);
            if (second == std::string::npos)
                continue;
            const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
            if (controllers.find(",cpu,") != std::string::npos) {
                v1Hierarchy = line.substr(first + 1, second - first - 1);
                v1Path = line.substr(second + 1);
            }
        }
        if (!v1Hierarchy.empty()) {
            const std::string parent = "/sys/fs/cgroup/" + v1Hierarchy + (v1Path == "/" ? "" : v1Path);
            if (!make(parent + name))
                return;
            if (!writeFile(path_ + "/cpu.cfs_period_us", std::to_string(period)) ||
                !writeFile(path_ + "/cpu.cfs_quota_us", std::to_string(quota)))
                reason_ = "cannot set the quota of " + path_ + ": " + std::strerror(errno);
            return;
        }
        const std::string root = "/sys/fs/cgroup";
        if (readFile(root + "/cgroup.controllers").find("cpu") == std::string::npos) {
            reason_ = "no cgroup version 2 with the cpu controller at " + root;
            return;
        }
        if (readFile(root + "/cgroup.subtree_control").find("cpu") == std::string::npos &&
            !writeFile(root + "/cgroup.subtree_control", "+cpu")) {
            reason_ = "cannot hand the cpu controller to the children of " + root + ": " + std::strerror(errno);
            return;
        }
        if (make(root + name) && !writeFile(path_ + "/cpu.max", std::to_string(quota) + " " + std::to_string(period)))
            reason_ = "cannot set " + path_ + "/cpu.max: " + std::strerror(errno);
    }
    ~QuotaCgroup() {
        if (!path_.empty())
            ::rmdir(path_.c_str());
    }
    QuotaCgroup(const QuotaCgroup &) = delete;
    QuotaCgroup &operator=(const QuotaCgroup &) = delete;

    // Empty when the cgroup is in place with its quota; else why it is not.
    const std::string &unavailableReason() const { return reason_; }
    const std::string &path() const { return path_; }

private:
    bool make(const std::string &path) {
        if (::mkdir(path.c_str(), 0755) != 0) {
            reason_ = "cannot make the cgroup " + path + " (needs root): " + std::strerror(errno);
            return false;
        }
        path_ = path;
        return true;
    }

    std::string path_;
    std::string reason_;
};

// The process's epoll instances (one per reactor) and threads.
struct Reactors {
    int epolls = 0;
    int threads = 0;
};
Reactors reactorsOf(pid_t pid) {
    Reactors found;
    const std::string proc = "/proc/" + std::to_string(pid);
    if (DIR *fds = ::opendir((proc + "/fd").c_str())) {
        while (dirent *e = ::readdir(fds)) {
            char target[64] = {};
            const std::string link = proc + "/fd/" + e->d_name;
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                std::string(target) == "anon_inode:[eventpoll]")
                ++found.epolls;
        }
        ::closedir(fds);
    }
    if (DIR *tasks = ::opendir((proc + "/task").c_str())) {
        while (dirent *e = ::readdir(tasks))
            found.threads += e->d_name[0] != '.';
        ::closedir(tasks);
    }
    return found;
}

class CpuQuota : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (std::string reason = netnsUnavailableReason(); !reason.empty())
            GTEST_SKIP() << reason;
    }
};

TEST_P(CpuQuota, ReactorsAreTheSmallerOfTheAffinityMaskAndTheQuotaRoundedUp) {
    // Up to four CPUs of the test's own mask: enough to tell each case from the others.
    cpu_set_t own;
    ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 4; ++cpu)
        if (CPU_ISSET(cpu, &own))
            cpus.push_back(cpu);
    const int mask = static_cast<int>(cpus.size());
    if (mask < 2)
        GTEST_SKIP() << "needs 2 CPUs to tell a quota from the affinity mask";
    // The cgroups made here are children of the test's own: a quota of that one would bound them.
    if (const std::optional<int> inherited = net::cgroupCpuLimit())
        GTEST_SKIP() << "the test itself runs under a CPU quota (" << *inherited << " CPUs)";

    struct Case {
        const char *name;
        long quota; // microseconds per period of 100 ms; 0: no cgroup of the test's
        int reactors;
    } cases[] = {
        {"no quota: one per CPU of the mask", 0, mask},
        {"half a CPU rounds up to one", 50000, 1},
        {"one CPU exactly", 100000, 1},
        {"one and a half CPUs round up to two", 150000, std::min(mask, 2)},
        {"ten CPUs: the mask is smaller", 1000000, mask},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(mask) + " CPUs in the mask");
        std::optional<QuotaCgroup> cgroup;
        ProcessOptions options{.cpus = cpus};
        if (c.quota > 0) {
            cgroup.emplace(c.quota, 100000);
            if (!cgroup->unavailableReason().empty())
                GTEST_SKIP() << cgroup->unavailableReason();
            options.cgroup = cgroup->path();
        }
        GreeterProcess greeter(GetParam(), options);
        ASSERT_TRUE(greeter.started()) << greeter.readStderr();
        // A reply comes from the accept loop, which starts once every reactor's thread is running.
        RawClient client = RawClient::connect("127.0.0.1", 8080);
        ASSERT_TRUE(client.send("GET /quota HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto reply = client.readReply();
        ASSERT_TRUE(reply) << client.rawSoFar();
        EXPECT_EQ(reply->body, "Hello, \"/quota\"");

        const Reactors found = reactorsOf(greeter.pid());
        EXPECT_EQ(found.epolls, c.reactors);
        EXPECT_EQ(found.threads, c.reactors + kOtherThreads);
        EXPECT_EQ(greeter.readStderr(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Binaries, CpuQuota, ::testing::ValuesIn(greeterBinaries()),
                         binaryName<::testing::TestParamInfo<std::string>>);

} // namespace
} // namespace greeter::testing
