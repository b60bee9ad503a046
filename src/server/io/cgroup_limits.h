// The CPU quota and the memory limit of the process's control group (cgroup v1 or v2), as a
// container engine or Kubernetes sets them: read from the files of the process's own cgroup and
// of the groups above it. The parsing works on the files' contents, apart from the reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumara {

/// The limits found; nothing where there is none (or none could be read).
struct CgroupLimits {
    std::optional<unsigned> cpus;              ///< the CPU quota, rounded up to whole CPUs, at least 1
    std::optional<std::uint64_t> memoryBytes;  ///< the memory limit
};

/// The CPUs of a cgroup v2 `cpu.max` ("max 100000": none; "200000 100000": 2; "150000 100000":
/// 2, rounded up; a missing period is 100000).
std::optional<unsigned> cpusFromCpuMax(std::string_view cpuMax);

/// The CPUs of a cgroup v1 quota and period (`cpu.cfs_quota_us`, -1 for none, and
/// `cpu.cfs_period_us`), rounded up.
std::optional<unsigned> cpusFromCfsQuota(std::string_view quota, std::string_view period);

/// The limit of a v2 `memory.max` ("max": none) or a v1 `memory.limit_in_bytes` (a number near
/// 2^63 when there is none: any limit from 2^62 on counts as none).
std::optional<std::uint64_t> memoryLimitFrom(std::string_view contents);

/// Where a cgroup's files are: the hierarchy's mount point, and the group's path below it
/// ("" for the mount's root, else "/a/b").
struct CgroupDirectory {
    std::string mountPoint;
    std::string path;
};

/// The directory of the process's group in the hierarchy of v1 controller `controller` ("cpu",
/// "memory"), or in the v2 hierarchy when `controller` is empty, from the contents of
/// /proc/self/cgroup and /proc/self/mountinfo. A group outside the mount's root (a container
/// that sees only its own group) is the mount's root.
std::optional<CgroupDirectory> cgroupDirectory(std::string_view procCgroup, std::string_view mountInfo,
                                               std::string_view controller);

/// The limits of this process: the tightest of its own group's and those of the groups above it
/// up to the hierarchy's root, v1 controllers where they are mounted, v2 otherwise.
CgroupLimits readCgroupLimits();

}  // namespace lumara
