/*
 * Checks how a process's cgroup directories are found from the texts of /proc/self/cgroup and
 * mountinfo, and how memory figures are parsed. The inputs are string literals, so no file system
 * is involved. The first text gives the group's path, the second where its hierarchy is mounted,
 * and joining them gives the directories from the group up to the mount point.
 */
#include "net/cgroup.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace greeter::net {
namespace {

const std::string kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// The tmpfs line is a mount at /sys/fs/cgroup that is no cgroup hierarchy and must not be taken
// for one. Keep the cgroup2 line last and starting with "46 ", because one case cuts the text
// there to get a machine without version 2.
const std::string kV1Mounts = "25 24 0:22 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
                              "37 25 0:32 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
                              "40 25 0:35 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
                              "46 25 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
const std::string kV1Groups = "9:name=systemd:/\n4:memory:/jobs/a7\n2:cpu,cpuacct:/jobs/a7\n0::/\n";

// An empty controller asks for the version 2 hierarchy. The mount's root is taken off the group's
// path before the rest is appended to the mount point: /docker/abc/inner under root /docker/abc
// becomes /sys/fs/cgroup/inner. The match is by whole path components, so /docker/abcd counts as
// outside and yields the mount point alone. In mountinfo \040 stands for a space.
TEST(Cgroup, FindsTheGroupAndTheGroupsAboveItUpToTheMount) {
    struct Case {
        const char *name;
        std::string procSelfCgroup, mountinfo, controller;
        std::vector<std::string> paths;
    } cases[] = {
        {"v2, a service's group",
         "0::/system.slice/greeter.service\n",
         kV2Mount,
         "",
         {"/sys/fs/cgroup/system.slice/greeter.service", "/sys/fs/cgroup/system.slice", "/sys/fs/cgroup"}},
        {"v2, the root group", "0::/\n", kV2Mount, "", {"/sys/fs/cgroup"}},
        {"v1 memory",
         kV1Groups,
         kV1Mounts,
         "memory",
         {"/sys/fs/cgroup/memory/jobs/a7", "/sys/fs/cgroup/memory/jobs", "/sys/fs/cgroup/memory"}},
        {"v1 cpu, mounted with cpuacct",
         kV1Groups,
         kV1Mounts,
         "cpu",
         {"/sys/fs/cgroup/cpu,cpuacct/jobs/a7", "/sys/fs/cgroup/cpu,cpuacct/jobs", "/sys/fs/cgroup/cpu,cpuacct"}},
        {"v1 machine, the unified hierarchy beside it", kV1Groups, kV1Mounts, "", {"/sys/fs/cgroup/unified"}},
        {"a controller no hierarchy has", kV1Groups, kV1Mounts, "pids", {}},
        {"v2 asked, none mounted", "0::/a\n", kV1Mounts.substr(0, kV1Mounts.rfind("46 ")), "", {}},
        {"a container: its own group is the mount's root",
         "0::/docker/abc\n",
         "30 23 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
         "",
         {"/sys/fs/cgroup"}},
        {"below the mount's root",
         "0::/docker/abc/inner\n",
         "30 23 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
         "",
         {"/sys/fs/cgroup/inner", "/sys/fs/cgroup"}},
        {"outside the mount's root: the root is the nearest",
         "0::/other\n",
         "30 23 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
         "",
         {"/sys/fs/cgroup"}},
        {"a name that only begins like the root",
         "0::/docker/abcd\n",
         "30 23 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
         "",
         {"/sys/fs/cgroup"}},
        {"an escaped space in the mount point",
         "0::/g\n",
         "30 23 0:26 / /mnt/cg\\040root rw shared:4 - cgroup2 cgroup2 rw\n",
         "",
         {"/mnt/cg root/g", "/mnt/cg root"}},
        {"optional fields before the separator",
         "0::/g\n",
         "30 23 0:26 / /sys/fs/cgroup rw shared:4 master:2 - cgroup2 cgroup2 rw\n",
         "",
         {"/sys/fs/cgroup/g", "/sys/fs/cgroup"}},
        {"nothing readable", "", "", "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CgroupDirectories found = cgroupDirectories(c.procSelfCgroup, c.mountinfo, c.controller);
        EXPECT_EQ(found.paths, c.paths);
        // With no directories found, the unified flag is left unchecked.
        if (!c.paths.empty()) {
            EXPECT_EQ(found.unified, c.controller.empty());
        }
    }
}

// 9223372036854771712 is a real value to the version 2 parser but no limit to the version 1
// parser, which gives up from 4611686018427387904 on. Twenty nines exceed a signed 64-bit integer
// and yield nullopt in both.
TEST(Cgroup, ReadsMemoryLimits) {
    struct Case {
        const char *contents;
        std::optional<std::int64_t> memoryMax, limitInBytes;
    } cases[] = {
        {"134217728\n", 134217728, 134217728},
        {"max\n", std::nullopt, std::nullopt},
        {"9223372036854771712\n", 9223372036854771712, std::nullopt}, // v1's "no limit"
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

TEST(Cgroup, ReadsTheMachinesMemory) {
    // The LL suffix keeps the product, 25270329344, from overflowing a 32-bit int.
    EXPECT_EQ(parseMemTotal("MemTotal:       24678056 kB\nMemFree:        1 kB\n"), 24678056LL * 1024);
    EXPECT_EQ(parseMemTotal("MemFree: 1 kB\nMemTotal: 2048 kB\n"), 2048 * 1024);
    EXPECT_EQ(parseMemTotal("MemTotal: 2048 MB\n"), std::nullopt);
    EXPECT_EQ(parseMemTotal("MemFree: 1 kB\n"), std::nullopt);
    EXPECT_EQ(parseMemTotal(""), std::nullopt);
}

} // namespace
} // namespace greeter::net
