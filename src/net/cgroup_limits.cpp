/*
 * Finds the CPU and memory limits that control groups set on the process. cgroupCpuLimit and
 * cgroupMemoryLimit both get a chain of directories from cgroupDirectories, read the limit file in
 * each and keep the smallest value. The version that findCgroup detects travels along with the
 * directories and decides which file names and which parser apply. Failures surface as nullopt and
 * count as no limit at that level, so the other levels still have their say. processMemoryLimit
 * finally sets the memory result against the machine's own memory.
 */
#include "net/cgroup_limits.h"

#include "net/fd.h"
#include "text/decimal.h"

#include <algorithm>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace greeter::net {
namespace {

// The largest quota or period taken, in microseconds: far above what the kernel accepts (periods
// up to 1 s, quotas up to about 2^44), so that quota + period cannot overflow.
constexpr std::uint64_t kMaxMicroseconds = std::uint64_t{1} << 52;

// Whether the comma-separated list holds name.
bool listHolds(std::string_view list, std::string_view name) {
    // Names are compared whole, so "cpu" does not match "cpuset". An empty list, as on a version 2
    // line, matches nothing because the loop never runs.
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (list.substr(0, comma) == name)
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// text without the one line end that the kernel's files close with.
std::string_view withoutLineEnd(std::string_view text) {
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    return text;
}

// The upper bound is the largest int64, so the cast below cannot change the value.
std::optional<std::int64_t> parseBytes(std::string_view text) {
    const std::optional<std::uint64_t> value =
        text::parseDecimal(withoutLineEnd(text), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!value)
        return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

// Zero is refused along with malformed text: a period of 0 cannot be divided by, and a quota of 0
// is treated as no limit.
std::optional<std::uint64_t> parseMicroseconds(std::string_view text) {
    const std::optional<std::uint64_t> value = text::parseDecimal(text, kMaxMicroseconds);
    if (!value || *value == 0)
        return std::nullopt;
    return value;
}

// The contents of a small file (at most 4 KiB of it), nullopt when it cannot be read.
std::optional<std::string> readSmallFile(const std::string &path) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    char buffer[4096];
    std::size_t size = 0;
    // A read may deliver less than asked, so the loop goes on until the end of the file or a full
    // buffer. A longer file is cut without an error; MemTotal survives that, as it stands at the
    // top of /proc/meminfo.
    while (size < sizeof buffer) {
        const ssize_t n = ::read(fd.get(), buffer + size, sizeof buffer - size);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        size += static_cast<std::size_t>(n);
    }
    return std::string(buffer, size);
}

// stat follows symbolic links, so a link to a directory passes. Any failure, lack of permission
// included, counts as not a directory.
bool isDirectory(const std::string &path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

// A version 2 line is only remembered, because a version 1 line that names the controller may
// still follow; that one returns at once. With "0::/b" and then "4:memory:/a", "memory" yields
// version 1 and "/a", while "cpu" yields version 2 and "/b".
std::optional<CgroupEntry> findCgroup(std::string_view procSelfCgroup, std::string_view controller) {
    std::optional<CgroupEntry> unified;
    while (!procSelfCgroup.empty()) {
        const std::size_t end = procSelfCgroup.find('\n');
        const std::string_view line = procSelfCgroup.substr(0, end);
        // Without a final newline everything is dropped. npos + 1 would wrap to 0, remove nothing
        // and loop for ever.
        procSelfCgroup.remove_prefix(end == std::string_view::npos ? procSelfCgroup.size() : end + 1);

        // "ID:CONTROLLERS:PATH"; the path may itself hold colons.
        const std::size_t first = line.find(':');
        // Passes npos on when there is no first colon; first + 1 would wrap to 0 and restart the
        // search at the beginning of the line.
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        // In "4:cpu,cpuacct:/a" the colons are at 1 and 13, so the controllers are the 11
        // characters from 2 and the path starts at 14.
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        // cgroupDirectories relies on the leading "/" when it joins the path to the mount and
        // climbs back up.
        if (!path.starts_with('/'))
            continue;
        if (id == "0" && controllers.empty())
            unified = CgroupEntry{CgroupVersion::v2, {}, path};
        else if (listHolds(controllers, controller))
            return CgroupEntry{CgroupVersion::v1, controllers, path};
    }
    return unified;
}

CgroupDirectories cgroupDirectories(std::string_view controller, const CgroupPaths &paths) {
    CgroupDirectories result;
    const std::optional<std::string> contents = readSmallFile(paths.procSelfCgroup);
    if (!contents)
        return result;
    // The entry's views point into contents, which must therefore stay alive until the paths are
    // copied into strings below.
    const std::optional<CgroupEntry> entry = findCgroup(*contents, controller);
    if (!entry)
        return result;
    result.version = entry->version;
    std::string mount = paths.root;
    if (entry->version == CgroupVersion::v1)
        mount.append("/").append(entry->hierarchy);

    std::string_view path = entry->path;
    // Turns "/" into an empty path, so that a process in the root group gets the mount itself,
    // listed once.
    while (path.ends_with('/'))
        path.remove_suffix(1);
    std::string directory = mount + std::string(path);
    // The mount is returned without a check of its own. If it is missing too, its files fail to
    // open and simply set no limit.
    if (!isDirectory(directory)) {
        result.directories.push_back(std::move(mount));
        return result;
    }
    // The cgroup, then each parent, up to and including the hierarchy's root.
    while (true) {
        // directory is the mount followed by parts that each begin with "/", so the cuts land
        // exactly on the mount's length. "/sys/fs/cgroup/a/b" gives lengths 18, 16 and 14, and the
        // loop ends at 14.
        result.directories.push_back(directory);
        if (directory.size() == mount.size())
            break;
        directory.resize(directory.rfind('/'));
    }
    return result;
}

// nullopt is an ordinary result here: the root group of version 2, for one, has no cpu.max.
std::optional<std::string> readCgroupFile(const std::string &directory, std::string_view name) {
    std::string path = directory;
    path.append("/").append(name);
    return readSmallFile(path);
}

// "150000 100000" becomes quota 150000 and period 100000. The text after the first space must be
// the period alone.
std::optional<CpuQuota> parseCpuMax(std::string_view contents) {
    const std::string_view line = withoutLineEnd(contents);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    const std::string_view quota = line.substr(0, space);
    const std::optional<std::uint64_t> period = parseMicroseconds(line.substr(space + 1));
    if (quota == "max" || !period)
        return std::nullopt;
    const std::optional<std::uint64_t> value = parseMicroseconds(quota);
    if (!value)
        return std::nullopt;
    return CpuQuota{*value, *period};
}

std::optional<CpuQuota> parseCfsQuota(std::string_view quota, std::string_view period) {
    const std::optional<std::uint64_t> value = parseMicroseconds(withoutLineEnd(quota));
    const std::optional<std::uint64_t> length = parseMicroseconds(withoutLineEnd(period));
    if (!value || !length)
        return std::nullopt; // -1 (no limit) is not digits, and neither is anything malformed
    return CpuQuota{*value, *length};
}

int cpusOfQuota(CpuQuota quota) {
    // The parsers never deliver a period of 0, but a default CpuQuota has one, and the division
    // below needs this guard.
    if (quota.period == 0)
        return 1;
    // Rounds up: 150000 in 100000 gives 249999 / 100000 = 2.
    const std::uint64_t cpus = (quota.quota + quota.period - 1) / quota.period;
    // The upper bound keeps the cast to int in range: a quota of 2^52 with a period of 1 would not
    // fit.
    return static_cast<int>(std::clamp<std::uint64_t>(cpus, 1, 1 << 20));
}

std::optional<int> cgroupCpuLimit(const CgroupPaths &paths) {
    const CgroupDirectories cgroup = cgroupDirectories("cpu", paths);
    std::optional<int> limit;
    for (const std::string &directory : cgroup.directories) {
        std::optional<CpuQuota> quota;
        if (cgroup.version == CgroupVersion::v2) {
            if (const std::optional<std::string> max = readCgroupFile(directory, "cpu.max"))
                quota = parseCpuMax(*max);
        } else {
            // Version 1 spreads the limit over two files; if either cannot be read, this level
            // sets no quota.
            const std::optional<std::string> us = readCgroupFile(directory, "cpu.cfs_quota_us");
            const std::optional<std::string> period = readCgroupFile(directory, "cpu.cfs_period_us");
            if (us && period)
                quota = parseCfsQuota(*us, *period);
        }
        // For the first quota found, value_or compares it with itself, so it becomes the starting
        // minimum.
        if (quota)
            limit = std::min(limit.value_or(cpusOfQuota(*quota)), cpusOfQuota(*quota));
    }
    return limit;
}

} // namespace greeter::net

namespace greeter::net {

std::optional<std::int64_t> parseMemoryMax(std::string_view contents) {
    return parseBytes(contents);
}

std::optional<std::int64_t> parseMemoryLimitInBytes(std::string_view contents) {
    // Version 1 has no word for "no limit" but shows a huge number, 9223372036854771712 with 4 KiB
    // pages. Anything from 2^62 on is taken as that.
    constexpr std::int64_t kUnlimited = std::int64_t{1} << 62;
    const std::optional<std::int64_t> bytes = parseBytes(contents);
    if (!bytes || *bytes >= kUnlimited)
        return std::nullopt;
    return bytes;
}

std::optional<std::int64_t> parseMemTotal(std::string_view meminfo) {
    while (!meminfo.empty()) {
        const std::size_t end = meminfo.find('\n');
        std::string_view line = meminfo.substr(0, end);
        meminfo.remove_prefix(end == std::string_view::npos ? meminfo.size() : end + 1);
        if (!line.starts_with("MemTotal:"))
            continue;
        // Skips the 9 characters of "MemTotal:"; the padding before the number goes next.
        line.remove_prefix(9);
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        if (!line.ends_with(" kB"))
            return std::nullopt;
        line.remove_suffix(3);
        const std::optional<std::int64_t> kilobytes = parseBytes(line);
        // Dividing the maximum avoids an overflow in the product. 16384 kB passes and returns
        // 16777216 bytes.
        if (!kilobytes || *kilobytes > std::numeric_limits<std::int64_t>::max() / 1024)
            return std::nullopt;
        return *kilobytes * 1024;
    }
    return std::nullopt;
}

std::optional<std::int64_t> cgroupMemoryLimit(const CgroupPaths &paths) {
    const CgroupDirectories cgroup = cgroupDirectories("memory", paths);
    const bool v2 = cgroup.version == CgroupVersion::v2;
    std::optional<std::int64_t> limit;
    for (const std::string &directory : cgroup.directories) {
        const std::optional<std::string> contents =
            readCgroupFile(directory, v2 ? "memory.max" : "memory.limit_in_bytes");
        // The parser has to match the file chosen above: only the version 1 parser treats huge
        // numbers as no limit.
        const std::optional<std::int64_t> bytes = !contents ? std::nullopt
                                                  : v2      ? parseMemoryMax(*contents)
                                                            : parseMemoryLimitInBytes(*contents);
        if (bytes)
            limit = std::min(limit.value_or(*bytes), *bytes);
    }
    return limit;
}

std::int64_t processMemoryLimit(const CgroupPaths &paths) {
    constexpr std::int64_t kUnknown = std::int64_t{1} << 30;
    const std::optional<std::int64_t> machine = parseMemTotal(readSmallFile(paths.meminfo).value_or(""));
    const std::optional<std::int64_t> cgroup = cgroupMemoryLimit(paths);
    // A group limit may exceed the physical memory: 16 GiB on a machine with 8 GiB yields 8 GiB.
    if (machine && cgroup)
        return std::min(*machine, *cgroup);
    // At most one of the two is known here, and that one is returned; kUnknown applies only when
    // both are absent.
    return cgroup.value_or(machine.value_or(kUnknown));
}

} // namespace greeter::net
