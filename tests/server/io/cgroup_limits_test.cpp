// The cgroup files as the kernel writes them, v1 and v2, from hosts and from inside containers:
// the quota rounded up to whole CPUs, "no limit" in each of its spellings, and the group's
// directory found below the right mount.
#include "server/io/cgroup_limits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumara {
namespace {

TEST(CgroupLimitsTest, CPUsOfAV2CpuMax) {
    const struct {
        const char* contents;
        std::optional<unsigned> cpus;
    } cases[] = {
        {"max 100000\n", std::nullopt},
        {"200000 100000\n", 2u},
        {"150000 100000\n", 2u},  // a part of a CPU is a whole one
        {"50000 100000\n", 1u},
        {"1000 100000\n", 1u},
        {"400000 200000", 2u},
        {"300000\n", 3u},  // the period left out: 100 ms
        {"", std::nullopt},
        {"0 100000\n", std::nullopt},
        {"-1 100000\n", std::nullopt},
        {"200000 0\n", std::nullopt},
        {"abc 100000\n", std::nullopt},
        {"200000 100000 7\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cpusFromCpuMax(c.contents), c.cpus) << c.contents;
}

TEST(CgroupLimitsTest, CPUsOfAV1Quota) {
    const struct {
        const char* quota;
        const char* period;
        std::optional<unsigned> cpus;
    } cases[] = {
        {"-1\n", "100000\n", std::nullopt}, {"200000\n", "100000\n", 2u},        {"250000\n", "100000\n", 3u},
        {"10000\n", "100000\n", 1u},        {"100000\n", "50000\n", 2u},         {"", "100000\n", std::nullopt},
        {"200000\n", "", std::nullopt},     {"2e5\n", "100000\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cpusFromCfsQuota(c.quota, c.period), c.cpus) << c.quota << "/" << c.period;
}

TEST(CgroupLimitsTest, MemoryLimitOfV1AndV2) {
    const struct {
        const char* contents;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"max\n", std::nullopt},                  // v2, none
        {"9223372036854771712\n", std::nullopt},  // v1, none (4 KiB pages)
        {"9223372036854710272\n", std::nullopt},  // v1, none (64 KiB pages)
        {"268435456\n", 268435456u},
        {"536870912", 536870912u},
        {"", std::nullopt},
        {"-1\n", std::nullopt},
        {"256M\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(memoryLimitFrom(c.contents), c.bytes) << c.contents;
}

/// A v1 host as on this project's machines: each controller mounted on its own below
/// /sys/fs/cgroup, cpu and cpuacct joined.
constexpr const char* kV1MountInfo =
    "24 30 0:22 / /sys rw,nosuid,nodev,noexec,relatime shared:7 - sysfs sysfs rw\n"
    "36 24 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:12 - cgroup cgroup rw,cpu,cpuacct\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime shared:15 - cgroup cgroup rw,memory\n"
    "45 36 0:41 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,xattr,name=systemd\n";
constexpr const char* kV1Cgroup =
    "9:name=systemd:/system.slice/lumara.service\n"
    "4:memory:/system.slice/lumara.service\n"
    "1:cpu,cpuacct:/system.slice/lumara.service\n";

TEST(CgroupLimitsTest, DirectoryOnAV1Host) {
    const std::optional<CgroupDirectory> cpu = cgroupDirectory(kV1Cgroup, kV1MountInfo, "cpu");
    ASSERT_TRUE(cpu);
    EXPECT_EQ(cpu->mountPoint, "/sys/fs/cgroup/cpu,cpuacct");
    EXPECT_EQ(cpu->path, "/system.slice/lumara.service");
    const std::optional<CgroupDirectory> memory = cgroupDirectory(kV1Cgroup, kV1MountInfo, "memory");
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->mountPoint, "/sys/fs/cgroup/memory");
    EXPECT_EQ(memory->path, "/system.slice/lumara.service");
    // cpuacct is not cpu, and a v1 host has no v2 hierarchy.
    EXPECT_FALSE(cgroupDirectory("3:cpuacct:/a\n", kV1MountInfo, "cpu"));
    EXPECT_FALSE(cgroupDirectory(kV1Cgroup, kV1MountInfo, ""));
    EXPECT_FALSE(cgroupDirectory(kV1Cgroup, kV1MountInfo, "pids"));
}

TEST(CgroupLimitsTest, DirectoryInsideAV1Container) {
    // The engine mounts the container's own group as the hierarchy's root.
    const char* mountInfo =
        "700 690 0:33 /libpod_parent/libpod-3f2a /sys/fs/cgroup/cpu ro,nosuid - cgroup cgroup rw,cpu\n"
        "701 690 0:36 /libpod_parent/libpod-3f2a /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n";
    const char* cgroup = "4:memory:/libpod_parent/libpod-3f2a\n1:cpu:/libpod_parent/libpod-3f2a\n";
    const std::optional<CgroupDirectory> cpu = cgroupDirectory(cgroup, mountInfo, "cpu");
    ASSERT_TRUE(cpu);
    EXPECT_EQ(cpu->mountPoint, "/sys/fs/cgroup/cpu");
    EXPECT_EQ(cpu->path, "");
    // A group below the mount's root, and one outside it (a namespace that hides the rest).
    const std::optional<CgroupDirectory> below =
        cgroupDirectory("4:memory:/libpod_parent/libpod-3f2a/inner\n", mountInfo, "memory");
    ASSERT_TRUE(below);
    EXPECT_EQ(below->path, "/inner");
    const std::optional<CgroupDirectory> outside =
        cgroupDirectory("4:memory:/libpod_parent/libpod-3f2ab\n", mountInfo, "memory");
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->path, "");
}

TEST(CgroupLimitsTest, DirectoryOnV2) {
    const char* mountInfo =
        "25 30 0:23 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
        "rw,nsdelegate,memory_recursiveprot\n";
    const std::optional<CgroupDirectory> host =
        cgroupDirectory("0::/kubepods.slice/kubepods-pod12.slice/cri-containerd-9a.scope\n", mountInfo, "");
    ASSERT_TRUE(host);
    EXPECT_EQ(host->mountPoint, "/sys/fs/cgroup");
    EXPECT_EQ(host->path, "/kubepods.slice/kubepods-pod12.slice/cri-containerd-9a.scope");
    // A container with its own cgroup namespace sees its group as the root.
    const std::optional<CgroupDirectory> contained = cgroupDirectory("0::/\n", mountInfo, "");
    ASSERT_TRUE(contained);
    EXPECT_EQ(contained->path, "");
    // v2 has no v1 controllers.
    EXPECT_FALSE(cgroupDirectory("0::/\n", mountInfo, "cpu"));
}

TEST(CgroupLimitsTest, HybridHostPrefersTheV1Controllers) {
    const std::string mountInfo =
        std::string(kV1MountInfo) + "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
    const std::string cgroup = std::string(kV1Cgroup) + "0::/system.slice/lumara.service\n";
    const std::optional<CgroupDirectory> cpu = cgroupDirectory(cgroup, mountInfo, "cpu");
    ASSERT_TRUE(cpu);
    EXPECT_EQ(cpu->mountPoint, "/sys/fs/cgroup/cpu,cpuacct");
    const std::optional<CgroupDirectory> unified = cgroupDirectory(cgroup, mountInfo, "");
    ASSERT_TRUE(unified);
    EXPECT_EQ(unified->mountPoint, "/sys/fs/cgroup/unified");
}

TEST(CgroupLimitsTest, EscapedMountPoint) {
    const char* mountInfo = "37 36 0:33 / /mnt/c\\040g rw - cgroup cgroup rw,memory\n";
    const std::optional<CgroupDirectory> memory = cgroupDirectory("4:memory:/a\n", mountInfo, "memory");
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->mountPoint, "/mnt/c g");
}

TEST(CgroupLimitsTest, ReadsThisProcessWithoutFailing) {
    // Whatever the machine: a quota found is at least one CPU, a limit found is not "none".
    const CgroupLimits limits = readCgroupLimits();
    EXPECT_GE(limits.cpus.value_or(1), 1u);
    EXPECT_LT(limits.memoryBytes.value_or(0), std::uint64_t{1} << 62);
}

}  // namespace
}  // namespace lumara
