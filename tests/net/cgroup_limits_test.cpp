/*
 * Checks how a process's CPU and memory limits are worked out from Linux control groups. The plain
 * tests feed literal text to the parsers, which return a value or nullopt. The CgroupTree tests
 * lay out a scratch directory and pass its CgroupPaths to the functions that read files, so
 * results do not depend on the machine. There the process's cgroup line leads to the directories
 * from that cgroup up to its hierarchy's root, and the smallest limit found in them counts.
 */
#include "net/cgroup_limits.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace greeter::net {
namespace {

// A version 1 line that lists the controller wins wherever it stands; the line with id 0 and an
// empty list is the fallback. Lists are compared name by name, so cpuset does not satisfy cpu. The
// path is whatever follows the second colon, which keeps /a:b whole.
TEST(CgroupLimits, FindsTheCgroupOfAControllerInProcSelfCgroup) {
    struct Case {
        const char *name;
        const char *contents;
        const char *controller;
        std::optional<CgroupVersion> version; // nullopt: not found
        // The controller list exactly as the line spells it, in its order, because it also names
        // the hierarchy's directory under the root. Empty for version 2.
        const char *hierarchy;
        const char *path;
    } cases[] = {
        {"version 2 alone", "0::/user.slice/session-1.scope\n", "cpu", CgroupVersion::v2, "",
         "/user.slice/session-1.scope"},
        {"version 2, no line end", "0::/", "cpu", CgroupVersion::v2, "", "/"},
        {"version 1, controllers sharing a hierarchy", "12:cpu,cpuacct:/docker/abc\n11:memory:/docker/abc\n0::/\n",
         "cpu", CgroupVersion::v1, "cpu,cpuacct", "/docker/abc"},
        {"version 1, the controller last in its list", "4:cpuacct,cpu:/a\n", "cpu", CgroupVersion::v1, "cpuacct,cpu",
         "/a"},
        {"hybrid: the version 1 line wins over an earlier version 2 line", "0::/init.scope\n1:cpu:/quota\n", "cpu",
         CgroupVersion::v1, "cpu", "/quota"},
        {"the memory controller, from the same lines", "12:cpu,cpuacct:/c\n4:memory:/m\n0::/u\n", "memory",
         CgroupVersion::v1, "memory", "/m"},
        {"cpuset is not cpu", "3:cpuset:/pinned\n0::/u\n", "cpu", CgroupVersion::v2, "", "/u"},
        {"a named hierarchy holds no controller", "1:name=systemd:/s\n0::/u\n", "cpu", CgroupVersion::v2, "", "/u"},
        {"a path with a colon", "0::/a:b\n", "cpu", CgroupVersion::v2, "", "/a:b"},
        {"malformed lines are skipped", "garbage\n7:\n0::/ok\n", "cpu", CgroupVersion::v2, "", "/ok"},
        {"a path that is not absolute is skipped", "2:cpu:relative\n0::/u\n", "cpu", CgroupVersion::v2, "", "/u"},
        {"an empty list under another id is not version 2", "1::/x\n", "cpu", std::nullopt, "", ""},
        {"only other controllers of version 1", "3:cpuset:/a\n4:memory:/b\n", "cpu", std::nullopt, "", ""},
        {"empty", "", "cpu", std::nullopt, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<CgroupEntry> entry = findCgroup(c.contents, c.controller);
        // A mismatch leaves the test function at once, so below this line entry and c.version are
        // both set or both empty, and the dereferences rely on that.
        ASSERT_EQ(entry.has_value(), c.version.has_value());
        if (!entry)
            continue;
        EXPECT_EQ(entry->version, *c.version);
        EXPECT_EQ(entry->hierarchy, c.hierarchy);
        EXPECT_EQ(entry->path, c.path);
    }
}

// A limit needs two positive numbers parted by a single space, with at most one line end. A zero
// on either side, a third number or a second line end voids the whole text. 99999999999999999999
// does not fit in 64 bits and is refused, not clamped.
TEST(CgroupLimits, ParsesCpuMax) {
    struct Case {
        const char *contents;
        std::optional<std::uint64_t> quota; // nullopt: no limit taken
        std::uint64_t period;
    } cases[] = {
        {"150000 100000\n", 150000, 100000},
        {"50000 100000", 50000, 100000},
        {"1000 1000\n", 1000, 1000},
        {"max 100000\n", std::nullopt, 0},
        {"max", std::nullopt, 0},
        {"", std::nullopt, 0},
        {"150000\n", std::nullopt, 0},
        {"0 100000", std::nullopt, 0},
        {"150000 0", std::nullopt, 0},
        {"-1 100000", std::nullopt, 0},
        {"abc 100000", std::nullopt, 0},
        {"150000 100000 7", std::nullopt, 0},
        {"150000  100000", std::nullopt, 0},
        {"150000 100000\n\n", std::nullopt, 0},
        {"99999999999999999999 100000", std::nullopt, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.contents);
        const std::optional<CpuQuota> quota = parseCpuMax(c.contents);
        ASSERT_EQ(quota.has_value(), c.quota.has_value());
        if (quota) {
            EXPECT_EQ(quota->quota, *c.quota);
            EXPECT_EQ(quota->period, c.period);
        }
    }
}

// Version 1 keeps the two numbers in separate files, so both texts must parse before there is a
// limit. A quota of -1 means unlimited there.
TEST(CgroupLimits, ParsesCfsQuotaAndPeriod) {
    struct Case {
        const char *quota;
        const char *period;
        std::optional<std::uint64_t> expected; // the quota taken; nullopt: no limit taken
    } cases[] = {
        {"150000\n", "100000\n", 150000},  {"50000", "100000", 50000},           {"-1\n", "100000\n", std::nullopt},
        {"0\n", "100000\n", std::nullopt}, {"150000\n", "0\n", std::nullopt},    {"150000\n", "", std::nullopt},
        {"", "100000\n", std::nullopt},    {"15e4\n", "100000\n", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.quota) + " / " + c.period);
        const std::optional<CpuQuota> quota = parseCfsQuota(c.quota, c.period);
        ASSERT_EQ(quota.has_value(), c.expected.has_value());
        if (quota) {
            EXPECT_EQ(quota->quota, *c.expected);
            // A constant is enough because the rows that expect a quota share this period; a row
            // with another one would need its own field.
            EXPECT_EQ(quota->period, 100000u);
        }
    }
}

// Quota divided by period, rounded up: 150000/100000 is 1.5 and gives 2, 200001/100000 gives 3,
// while 200000/100000 stays at 2. Even 1/100000 gives 1, not 0.
TEST(CgroupLimits, AQuotaAmountsToItsCpusRoundedUpAndAtLeastOne) {
    struct Case {
        CpuQuota quota;
        int cpus;
    } cases[] = {
        {{100000, 100000}, 1}, {{150000, 100000}, 2}, {{50000, 100000}, 1}, {{1, 100000}, 1},
        {{200000, 100000}, 2}, {{200001, 100000}, 3}, {{400000, 50000}, 8}, {{1000, 1000}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.quota.quota) + "/" + std::to_string(c.quota.period));
        EXPECT_EQ(cpusOfQuota(c.quota), c.cpus);
    }
}

// A scratch tree that stands for /proc/self/cgroup and /sys/fs/cgroup.
class CgroupTree : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so this must be a writable array, not a pointer
        // to a literal.
        char name[] = "/tmp/cgroup-treeXXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        top_ = name;
        paths_.procSelfCgroup = top_ + "/proc-self-cgroup";
        paths_.root = top_ + "/cgroup";
        paths_.meminfo = top_ + "/meminfo";
    }
    void TearDown() override { std::filesystem::remove_all(top_); }

    // Writes contents to the file at path, under the cgroup root unless it is the process's file.
    void write(const std::string &path, const std::string &contents) {
        const std::filesystem::path file = path == "proc" ? paths_.procSelfCgroup : paths_.root + "/" + path;
        // An ofstream does not create missing directories; without this the write would fail
        // silently and the case would lack its file.
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream closes at the end of the statement, so the contents are in the file
        // before the code under test opens it.
        std::ofstream(file) << contents;
    }
    void makeDirectory(const std::string &path) { std::filesystem::create_directories(paths_.root + "/" + path); }
    // A fresh tree: the process's cgroup line and these files under the root.
    void plant(const char *procSelfCgroup, const std::vector<std::pair<const char *, const char *>> &files) {
        // Limit files left from the previous case could lower the next result. This deletes
        // meminfo too, so a test that needs it must write it after plant.
        std::filesystem::remove_all(top_);
        std::filesystem::create_directories(paths_.root);
        write("proc", procSelfCgroup);
        for (const auto &[path, contents] : files)
            write(path, contents);
    }

    std::string top_;
    CgroupPaths paths_;
};

TEST_F(CgroupTree, DirectoriesRunFromTheCgroupUpToTheHierarchysRoot) {
    write("proc", "0::/a/b\n");
    makeDirectory("a/b");
    const CgroupDirectories v2 = cgroupDirectories("cpu", paths_);
    EXPECT_EQ(v2.version, CgroupVersion::v2);
    EXPECT_EQ(v2.directories, (std::vector<std::string>{paths_.root + "/a/b", paths_.root + "/a", paths_.root}));

    // Replaces just the process's file; a/b is still there. The cpu line now wins over 0::/a/b,
    // and its path / adds no level below the hierarchy, which leaves one directory.
    write("proc", "3:cpu,cpuacct:/\n0::/a/b\n");
    makeDirectory("cpu,cpuacct");
    const CgroupDirectories v1 = cgroupDirectories("cpu", paths_);
    EXPECT_EQ(v1.version, CgroupVersion::v1);
    EXPECT_EQ(v1.directories, (std::vector<std::string>{paths_.root + "/cpu,cpuacct"}));
}

// A level without a quota is passed over: with max in the cgroup and 2.5 CPUs in its parent the
// result is 3. In the container case the tree has no /machine/container-7, yet the files at the
// top of the hierarchy still give 200000/100000, so 2. In the hybrid case, taking version 2's
// cpu.max would give 1 instead of 3.
TEST_F(CgroupTree, CpuLimitIsTheSmallestAlongTheCgroupAndItsAncestors) {
    struct Case {
        const char *name;
        const char *procSelfCgroup;
        std::vector<std::pair<const char *, const char *>> files; // path under the root, contents
        std::optional<int> limit;
    } cases[] = {
        {"version 2, the cgroup's own quota", "0::/pod/box\n", {{"pod/box/cpu.max", "150000 100000\n"}}, 2},
        {"version 2, a parent's smaller quota bounds the cgroup",
         "0::/pod/box\n",
         {{"pod/box/cpu.max", "max 100000\n"}, {"pod/cpu.max", "250000 100000\n"}},
         3},
        {"version 2, the smaller of the two",
         "0::/pod/box\n",
         {{"pod/box/cpu.max", "150000 100000\n"}, {"pod/cpu.max", "400000 100000\n"}},
         2},
        {"version 2, less than a CPU is one", "0::/box\n", {{"box/cpu.max", "20000 100000\n"}}, 1},
        {"version 2, no quota anywhere", "0::/pod/box\n", {{"pod/box/cpu.max", "max 100000\n"}}, std::nullopt},
        {"version 2, the root cgroup has no cpu.max", "0::/\n", {}, std::nullopt},
        {"version 1, quota and period",
         "4:cpu,cpuacct:/docker/x\n",
         {{"cpu,cpuacct/docker/x/cpu.cfs_quota_us", "50000\n"}, {"cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"}},
         1},
        {"version 1, -1 is no limit",
         "4:cpu,cpuacct:/x\n",
         {{"cpu,cpuacct/x/cpu.cfs_quota_us", "-1\n"},
          {"cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"},
          {"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"version 1, the container's cgroup mounted as the hierarchy's root",
         "4:cpu,cpuacct:/machine/container-7\n",
         {{"cpu,cpuacct/cpu.cfs_quota_us", "200000\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         2},
        {"hybrid: the version 1 files count, not version 2's",
         "0::/u\n1:cpu:/q\n",
         {{"cpu/q/cpu.cfs_quota_us", "300000\n"},
          {"cpu/q/cpu.cfs_period_us", "100000\n"},
          {"u/cpu.max", "100000 100000\n"}},
         3},
        {"version 1, the quota without its period",
         "1:cpu:/q\n",
         {{"cpu/q/cpu.cfs_quota_us", "300000\n"}},
         std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        plant(c.procSelfCgroup, c.files);
        EXPECT_EQ(cgroupCpuLimit(paths_), c.limit);
    }
}

// The quota planted for box must not count, since without the process's file nothing ties the
// process to box. The directory list is empty too, with no fallback to the root.
TEST_F(CgroupTree, NoProcSelfCgroupIsNoLimit) {
    write("box/cpu.max", "100000 100000\n");
    EXPECT_EQ(cgroupCpuLimit(paths_), std::nullopt);
    EXPECT_TRUE(cgroupDirectories("cpu", paths_).directories.empty());
}

// The same text goes through both parsers, which differ on large numbers. Version 2 has the word
// max for unlimited, so its numbers are returned as they stand. Version 1 writes a huge number
// instead, and the rows put the cut at 4611686018427387904, 2 to the power 62: that is no limit,
// one less still is.
TEST(CgroupLimits, ParsesMemoryLimits) {
    struct Case {
        const char *contents;
        std::optional<std::int64_t> memoryMax, limitInBytes;
    } cases[] = {
        {"134217728\n", 134217728, 134217728},
        {"max\n", std::nullopt, std::nullopt},
        {"9223372036854771712\n", 9223372036854771712, std::nullopt}, // version 1's "no limit"
        {"4611686018427387904\n", 4611686018427387904, std::nullopt},
        {"4611686018427387903\n", 4611686018427387903, 4611686018427387903},
        {"", std::nullopt, std::nullopt},
        {"12ab\n", std::nullopt, std::nullopt},
        {"-1\n", std::nullopt, std::nullopt},
        {"99999999999999999999\n", std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.contents);
        EXPECT_EQ(parseMemoryMax(c.contents), c.memoryMax);
        EXPECT_EQ(parseMemoryLimitInBytes(c.contents), c.limitInBytes);
    }
}

// The figure is multiplied by 1024, so 2048 kB is 2097152 bytes. The line is found by its label,
// not its position, and a unit other than kB gives nullopt.
TEST(CgroupLimits, ParsesTheMachinesMemory) {
    EXPECT_EQ(parseMemTotal("MemTotal:       24678056 kB\nMemFree:        1 kB\n"), 24678056LL * 1024);
    EXPECT_EQ(parseMemTotal("MemFree: 1 kB\nMemTotal: 2048 kB\n"), 2048 * 1024);
    EXPECT_EQ(parseMemTotal("MemTotal: 2048 MB\n"), std::nullopt);
    EXPECT_EQ(parseMemTotal("MemFree: 1 kB\n"), std::nullopt);
    EXPECT_EQ(parseMemTotal(""), std::nullopt);
}

// The cgroup limit is reported as found, nullopt if there is none; the process limit is the
// smaller of that and the machine's memory. A memory.max of 4294967296 therefore stays as it is in
// the first result and becomes 1 << 30 in the second.
TEST_F(CgroupTree, MemoryLimitIsTheSmallestAlongTheCgroupAndItsAncestorsOrTheMachines) {
    struct Case {
        const char *name;
        const char *procSelfCgroup;
        std::vector<std::pair<const char *, const char *>> files; // path under the root, contents
        std::optional<std::int64_t> cgroupLimit;
        std::int64_t processLimit; // with a machine of 1 GiB
    } cases[] = {
        {"version 2, the cgroup's own", "0::/pod/box\n", {{"pod/box/memory.max", "134217728\n"}}, 134217728, 134217728},
        {"version 2, a parent's smaller limit",
         "0::/pod/box\n",
         {{"pod/box/memory.max", "max\n"}, {"pod/memory.max", "268435456\n"}},
         268435456,
         268435456},
        {"version 2, none", "0::/pod/box\n", {{"pod/box/memory.max", "max\n"}}, std::nullopt, 1 << 30},
        {"version 1, this machine's kind of group",
         "4:memory:/jobs/a7\n0::/\n",
         {{"memory/jobs/a7/memory.limit_in_bytes", "134217728\n"},
          {"memory/jobs/memory.limit_in_bytes", "9223372036854771712\n"},
          {"memory/memory.limit_in_bytes", "9223372036854771712\n"}},
         134217728,
         134217728},
        {"version 1, no limit",
         "4:memory:/jobs\n",
         {{"memory/jobs/memory.limit_in_bytes", "9223372036854771712\n"}},
         std::nullopt,
         1 << 30},
        {"a limit above the machine's memory", "0::/box\n", {{"box/memory.max", "4294967296\n"}}, 4294967296, 1 << 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        plant(c.procSelfCgroup, c.files);
        // Has to follow plant, which wipes the tree. 1048576 kB times 1024 is the 1 << 30 of the
        // table.
        std::ofstream(paths_.meminfo) << "MemTotal:        1048576 kB\n";
        EXPECT_EQ(cgroupMemoryLimit(paths_), c.cgroupLimit);
        EXPECT_EQ(processMemoryLimit(paths_), c.processLimit);
    }
}

} // namespace
} // namespace greeter::net
