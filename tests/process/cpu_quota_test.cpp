// The real binaries started in a cgroup of the test's own with a CPU quota: they run one reactor
// (one epoll instance, one thread) per CPU they may use, the smaller of the CPUs of their affinity
// mask and the quota rounded up.
#include "net/cgroup_limits.h"
#include "support/greeter_process.h"
#include "support/raw_client.h"
#include "support/test_cgroup.h"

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
        std::optional<TestCgroup> cgroup;
        ProcessOptions options{.cpus = cpus};
        if (c.quota > 0) {
            cgroup.emplace("cpu");
            const std::string quota = std::to_string(c.quota);
            const bool set = cgroup->unified()
                                 ? cgroup->set("cpu.max", quota + " 100000")
                                 : cgroup->set("cpu.cfs_period_us", "100000") && cgroup->set("cpu.cfs_quota_us", quota);
            if (!set)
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
