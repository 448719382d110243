/*
 * Works out how many bytes of memory the process may use, from files under /proc and from the
 * mounted control groups. processMemoryLimit starts with the machine's memory, has
 * cgroupDirectories turn the text of /proc/self/cgroup and mountinfo into a chain of directories,
 * once for v2 and once for v1, and reads the limit file in each. The smallest number found wins.
 * Apart from readSmallFile and its caller, the functions work on text alone. A file that cannot be
 * read or parsed adds no limit and does not stop the search.
 */
#include "net/cgroup.h"

#include "text/decimal.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace greeter::net {
namespace {

constexpr std::int64_t kUnreadableMemory = std::int64_t{1} << 30; // bytes assumed when nothing tells

// Keeps empty parts, so field positions stay fixed: "0::/a" split at ":" gives "0", "" and "/a".
// The parts are views into text, whose storage must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

// Compares whole names, so "cpu" is not found in "cpuset,cpuacct".
bool listsName(std::string_view list, std::string_view name) {
    const std::vector<std::string_view> names = split(list, ',');
    return std::find(names.begin(), names.end(), name) != names.end();
}

// mountinfo writes a space, a tab, a newline and a backslash in a path as \040, \011, \012, \134.
std::string unescapeMountPath(std::string_view path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // The length check keeps the three digit reads in range. A backslash without three octal
        // digits after it is copied as it stands.
        if (path[i] == '\\' && path.size() - i >= 4) {
            const auto digit = [&](std::size_t k) { return path[i + k] >= '0' && path[i + k] <= '7'; };
            if (digit(1) && digit(2) && digit(3)) {
                // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a space.
                out += static_cast<char>((path[i + 1] - '0') * 64 + (path[i + 2] - '0') * 8 + (path[i + 3] - '0'));
                i += 3;
                continue;
            }
        }
        out += path[i];
    }
    return out;
}

std::string_view firstLine(std::string_view text) {
    return text.substr(0, text.find('\n'));
}

std::string_view trimSpace(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    return text;
}

// Only the first line counts. The INT64_MAX bound keeps the cast to a signed value lossless.
std::optional<std::int64_t> parseBytes(std::string_view text) {
    const std::optional<std::uint64_t> value =
        text::parseDecimal(trimSpace(firstLine(text)), static_cast<std::uint64_t>(INT64_MAX));
    if (!value)
        return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

} // namespace

// Works in two passes: the first picks the group's path, the second finds the first mount of that
// hierarchy and climbs from the group to the mount point. Group "/a/b" on a mount of root "/" at
// "/m" gives "/m/a/b", "/m/a", "/m".
CgroupDirectories cgroupDirectories(std::string_view procSelfCgroup, std::string_view mountinfo,
                                    std::string_view controller) {
    // The process's group in the hierarchy: "ID:controllers:path" (v2: "0::path").
    std::optional<std::string_view> group;
    for (std::string_view line : split(procSelfCgroup, '\n')) {
        const std::vector<std::string_view> fields = split(line, ':');
        if (fields.size() < 3)
            continue;
        // Cut by offset and not taken from fields[2], because a path may hold colons: in "0::/a:b"
        // the offset is 1 + 0 + 2 = 3, which leaves "/a:b".
        const std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
        if (controller.empty() ? fields[0] == "0" && fields[1].empty() : listsName(fields[1], controller)) {
            group = path;
            break;
        }
    }
    CgroupDirectories found;
    if (!group)
        return found;
    // The mount of that hierarchy: "ID parent dev root mountpoint options [tags] - type source super".
    for (std::string_view line : split(mountinfo, '\n')) {
        // The number of optional tags before the dash varies, so the fields on each side are
        // counted from their own start.
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos)
            continue;
        const std::vector<std::string_view> before = split(line.substr(0, dash), ' ');
        const std::vector<std::string_view> after = split(line.substr(dash + 3), ' ');
        if (before.size() < 5 || after.size() < 3)
            continue;
        // A v1 mount names its controllers among the super options, as in "rw,memory", hence the
        // search in after[2].
        const bool matches =
            controller.empty() ? after[0] == "cgroup2" : after[0] == "cgroup" && listsName(after[2], controller);
        if (!matches)
            continue;
        const std::string root = unescapeMountPath(before[3]);
        const std::string mountPoint = unescapeMountPath(before[4]);
        std::string_view relative = *group;
        // With root "/box", group "/box/a" leaves "/a". The test for "/" after the prefix keeps
        // "/boxes" from passing as a group below "/box".
        if (root != "/") {
            // A group outside the mount's root cannot be seen from here: the root is the nearest.
            relative = relative.starts_with(root) && (relative.size() == root.size() || relative[root.size()] == '/')
                           ? relative.substr(root.size())
                           : std::string_view{};
        }
        // A relative path of "/" adds nothing; otherwise the mount point would be listed twice,
        // once with a trailing slash.
        std::string directory = mountPoint;
        if (!relative.empty() && relative != "/")
            directory += std::string(relative);
        // Each round drops the last path component, until only the mount point is left.
        for (;;) {
            found.paths.push_back(directory);
            if (directory.size() <= mountPoint.size())
                break;
            directory.resize(directory.rfind('/'));
        }
        found.unified = controller.empty();
        return found;
    }
    return found;
}

std::optional<std::int64_t> parseMemoryMax(std::string_view contents) {
    return parseBytes(contents);
}

std::optional<std::int64_t> parseMemoryLimitInBytes(std::string_view contents) {
    const std::optional<std::int64_t> bytes = parseBytes(contents);
    // With 4 KiB pages that is 9223372036854771712, which still fits in an int64, so parseBytes
    // accepts it and this threshold has to sort it out.
    constexpr std::int64_t kUnlimited = std::int64_t{1} << 62; // v1 writes the largest page multiple
    if (!bytes || *bytes >= kUnlimited)
        return std::nullopt;
    return bytes;
}

std::optional<std::int64_t> parseMemTotal(std::string_view meminfo) {
    for (std::string_view line : split(meminfo, '\n')) {
        if (!line.starts_with("MemTotal:"))
            continue;
        std::string_view value = trimSpace(line.substr(9));
        if (!value.ends_with(" kB"))
            return std::nullopt;
        value.remove_suffix(3);
        const std::optional<std::int64_t> kilobytes = parseBytes(value);
        // Tested before the multiplication, which could otherwise overflow.
        if (!kilobytes || *kilobytes > INT64_MAX / 1024)
            return std::nullopt;
        return *kilobytes * 1024;
    }
    return std::nullopt;
}

std::optional<std::string> readSmallFile(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string contents;
    char buffer[4096];
    ssize_t n;
    // Files under /proc report no useful size, so this reads until the end. Once 1 MiB is held,
    // the rest is dropped without an error.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && contents.size() < (std::size_t{1} << 20))
        contents.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    // n still holds the result of the last read; a failure discards what was read before it.
    if (n < 0)
        return std::nullopt;
    return contents;
}

std::int64_t processMemoryLimit() {
    std::optional<std::int64_t> limit = parseMemTotal(readSmallFile("/proc/meminfo").value_or(""));
    const std::string procCgroup = readSmallFile("/proc/self/cgroup").value_or("");
    const std::string mountinfo = readSmallFile("/proc/self/mountinfo").value_or("");
    // Takes a value only if it is the first or smaller than the current one, so the order of the
    // calls does not matter.
    const auto lower = [&](std::optional<std::int64_t> bytes) {
        if (bytes && (!limit || *bytes < *limit))
            limit = bytes;
    };
    // Both layouts are tried, since a system can mount both at once. The one without the memory
    // controller has no such limit file and changes nothing.
    const CgroupDirectories v2 = cgroupDirectories(procCgroup, mountinfo, "");
    for (const std::string &directory : v2.paths)
        lower(parseMemoryMax(readSmallFile(directory + "/memory.max").value_or("")));
    const CgroupDirectories v1 = cgroupDirectories(procCgroup, mountinfo, "memory");
    for (const std::string &directory : v1.paths)
        lower(parseMemoryLimitInBytes(readSmallFile(directory + "/memory.limit_in_bytes").value_or("")));
    return limit.value_or(kUnreadableMemory);
}

} // namespace greeter::net
