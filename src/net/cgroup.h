// The process's own control group (cgroup v2, or v1 per controller) and the limits set on it, and
// the machine's memory: what the process may use, found without configuration.
//
// /proc/self/cgroup names the group of each hierarchy; /proc/self/mountinfo says where each
// hierarchy is mounted and which of its groups is the mount's root (a container sees its own group
// as the root). A limit may be set on the group or on any group above it; the smallest counts.
// The parsers take the files' contents, so that they can be tested on any machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace greeter::net {

// The directories of the process's group and of each group above it up to the mount, nearest first,
// in the hierarchy that has controller (cgroup v1: "memory", "cpu"), else in the unified one (v2,
// controller empty). Empty when the process is in no such mounted group.
struct CgroupDirectories {
    std::vector<std::string> paths; // nearest first
    bool unified = false;           // cgroup v2
};
CgroupDirectories cgroupDirectories(std::string_view procSelfCgroup, std::string_view mountinfo,
                                    std::string_view controller);

// memory.max (v2): bytes, or nullopt for "max" or anything unreadable.
std::optional<std::int64_t> parseMemoryMax(std::string_view contents);
// memory.limit_in_bytes (v1): bytes, or nullopt where it means no limit (a value near 2^63).
std::optional<std::int64_t> parseMemoryLimitInBytes(std::string_view contents);
// MemTotal of /proc/meminfo, in bytes.
std::optional<std::int64_t> parseMemTotal(std::string_view meminfo);

// The bytes of memory the process may use in all: the smallest limit of its memory group and
// the groups above it, or the machine's memory where that is smaller or there is none (1 GiB when
// nothing can be read).
std::int64_t processMemoryLimit();

// The contents of a small file, or nullopt.
std::optional<std::string> readSmallFile(const std::string &path);

} // namespace greeter::net
