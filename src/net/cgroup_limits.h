// The limits that the process's control group puts on it, read once at start-up: where the cgroup
// of a controller is (/proc/self/cgroup, under the cgroup file system at /sys/fs/cgroup), the
// files of that cgroup and of its ancestors, and the CPU quota and memory limit they set.
//
// Both layouts are read. Version 2 has one hierarchy, named in the line "0::/path" and mounted at
// /sys/fs/cgroup; version 1 has one per controller, each in a line "N:cpu,cpuacct:/path" and
// mounted at /sys/fs/cgroup/cpu,cpuacct (the controller list as the line names it). A version 1
// line that names the controller wins over the version 2 line, as the kernel gives a controller to
// one hierarchy only. The process reads them once, at start-up; nothing here keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace greeter::net {

enum class CgroupVersion { v1, v2 };

// A cgroup as /proc/self/cgroup names it: its hierarchy's version, the directory name of that
// hierarchy under the cgroup root ("" for version 2, "cpu,cpuacct" say for version 1) and its path
// in the hierarchy ("/", "/system.slice/greeter.service"). The views point into the contents
// given to findCgroup.
struct CgroupEntry {
    CgroupVersion version = CgroupVersion::v2;
    std::string_view hierarchy;
    std::string_view path;
};

// The cgroup of controller ("cpu", "memory") in the contents of /proc/self/cgroup: the version 1
// line whose controller list holds it, else the version 2 line; nullopt when neither is there or
// the line's path does not start with "/".
[[nodiscard]] std::optional<CgroupEntry> findCgroup(std::string_view procSelfCgroup, std::string_view controller);

// Where a process finds its cgroups and the machine's memory; the tests point these at a tree of
// their own.
struct CgroupPaths {
    std::string procSelfCgroup = "/proc/self/cgroup";
    std::string root = "/sys/fs/cgroup";
    std::string meminfo = "/proc/meminfo";
};

// The directories whose files limit the process for controller: its own cgroup's first, then each
// ancestor's up to the hierarchy's root (a limit of an ancestor bounds its descendants). Where the
// cgroup's directory is missing, the hierarchy's mount is the cgroup itself (a container engine
// that mounts the container's cgroup there without a cgroup namespace): then that mount alone.
// Empty when the cgroup cannot be found.
struct CgroupDirectories {
    CgroupVersion version = CgroupVersion::v2;
    std::vector<std::string> directories;
};
[[nodiscard]] CgroupDirectories cgroupDirectories(std::string_view controller, const CgroupPaths &paths = {});

// The contents of the file name in directory (at most 4 KiB), nullopt when it cannot be read.
[[nodiscard]] std::optional<std::string> readCgroupFile(const std::string &directory, std::string_view name);

// A CPU bandwidth limit: quota microseconds of CPU time in every period microseconds.
struct CpuQuota {
    std::uint64_t quota = 0;
    std::uint64_t period = 0;
};

// Version 2's cpu.max: "QUOTA PERIOD", or "max PERIOD" for no limit (nullopt), with a line end
// or not. nullopt too when it is malformed or either number is 0.
[[nodiscard]] std::optional<CpuQuota> parseCpuMax(std::string_view contents);

// Version 1's cpu.cfs_quota_us and cpu.cfs_period_us: -1 as the quota is no limit (nullopt);
// nullopt too when either is malformed or 0.
[[nodiscard]] std::optional<CpuQuota> parseCfsQuota(std::string_view quota, std::string_view period);

// The CPUs that a quota amounts to: quota / period rounded up, at least 1 (a quota of 1.5 CPUs
// lets 2 threads run at once for three quarters of each period).
[[nodiscard]] int cpusOfQuota(CpuQuota quota);

// The CPU limit of the process's cgroup in whole CPUs: the smallest cpusOfQuota along its cgroup
// and the ancestors; nullopt when none of them sets a quota or nothing can be read.
[[nodiscard]] std::optional<int> cgroupCpuLimit(const CgroupPaths &paths = {});

// Version 2's memory.max: bytes, or nullopt for "max" or anything malformed.
[[nodiscard]] std::optional<std::int64_t> parseMemoryMax(std::string_view contents);
// Version 1's memory.limit_in_bytes: bytes, or nullopt where it means no limit (the largest page
// multiple below 2^63, or anything from 2^62 on) or is malformed.
[[nodiscard]] std::optional<std::int64_t> parseMemoryLimitInBytes(std::string_view contents);
// MemTotal of /proc/meminfo, in bytes.
[[nodiscard]] std::optional<std::int64_t> parseMemTotal(std::string_view meminfo);

// The memory limit of the process's cgroup in bytes: the smallest along its cgroup and the
// ancestors; nullopt when none of them sets one or nothing can be read.
[[nodiscard]] std::optional<std::int64_t> cgroupMemoryLimit(const CgroupPaths &paths = {});
// The bytes of memory the process may use in all: its cgroup's limit, or the machine's memory where
// that is smaller or there is none (1 GiB when neither can be read).
[[nodiscard]] std::int64_t processMemoryLimit(const CgroupPaths &paths = {});

} // namespace greeter::net
