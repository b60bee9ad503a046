// The server's thread counts under a container's limits: the CPU quota below the affinity mask
// sets the I/O threads, the memory limit the hashing workers, and only a limit that changed
// them is named.
#include "server/io/server_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "accounts/password.h"
#include "accounts/registration_shares.h"

namespace lumara {
namespace {

constexpr std::uint64_t kMiB = 1024u * 1024u;

// The server's own figures: an Argon2id hash, and the accounts' registration budget.
constexpr HashingMemory kHashing{kPasswordHashMemory, kRegistrationBudget};

TEST(ServerSizeTest, LimitsAndTheFiguresChosen) {
    const struct {
        unsigned affinity;
        std::optional<unsigned> quota;
        std::optional<std::uint64_t> memory;
        unsigned ioThreads;
        unsigned workers;
        const char* note;
    } cases[] = {
        {15, std::nullopt, std::nullopt, 15, 15, ""},
        {15, 2u, std::nullopt, 2, 2, "CPU quota 2 of 15 CPUs: 2 I/O threads, 2 hashing workers"},
        {1, 1u, std::nullopt, 1, 1, ""},
        {2, 8u, std::nullopt, 2, 2, ""},  // the mask is the tighter: nothing to say
        // 256 MiB less 64 MiB of accounts and 32 MiB at rest hold 8 hashes: 2 CPUs use 2.
        {15, 2u, 256 * kMiB, 2, 2, "CPU quota 2 of 15 CPUs: 2 I/O threads, 2 hashing workers"},
        {15, std::nullopt, 256 * kMiB, 15, 8, "memory limit 256 MiB: 15 I/O threads, 8 hashing workers"},
        {15, 4u, 150 * kMiB, 4, 2, "CPU quota 4 of 15 CPUs, memory limit 150 MiB: 4 I/O threads, 2 hashing workers"},
        // Too small for even one beside the rest: still one.
        {4, std::nullopt, 64 * kMiB, 4, 1, "memory limit 64 MiB: 4 I/O threads, 1 hashing worker"},
        {4, std::nullopt, 96 * kMiB + 18 * kMiB, 4, 1, "memory limit 114 MiB: 4 I/O threads, 1 hashing worker"},
        {1, std::nullopt, 16 * kMiB, 1, 1, ""},  // one worker is the least anyway
        {8, std::nullopt, 64 * 1024 * kMiB, 8, 8, ""},
        {0, std::nullopt, std::nullopt, 1, 1, ""},
        {1, 1u, 256 * kMiB, 1, 1, ""},
        {3, 1u, std::nullopt, 1, 1, "CPU quota 1 of 3 CPUs: 1 I/O thread, 1 hashing worker"},
    };
    for (const auto& c : cases) {
        const ServerSize size = sizeServer(c.affinity, CgroupLimits{c.quota, c.memory}, kHashing);
        EXPECT_EQ(size.ioThreads, c.ioThreads) << c.note;
        EXPECT_EQ(size.hashingWorkers, c.workers) << c.note;
        EXPECT_EQ(size.note, c.note);
    }
}

TEST(ServerSizeTest, WorkersFitTheMemoryLimit) {
    // For every limit from 100 MiB to 1 GiB, the workers' hashes fit beside the accounts'
    // budget and the base, unless one worker alone is already too many.
    for (std::uint64_t mib = 100; mib <= 1024; mib += 7) {
        const ServerSize size = sizeServer(64, CgroupLimits{std::nullopt, mib * kMiB}, kHashing);
        const std::uint64_t used = 64 * kMiB + 32 * kMiB + std::uint64_t{size.hashingWorkers} * 19 * kMiB;
        if (size.hashingWorkers > 1) {
            EXPECT_LE(used, mib * kMiB) << mib;
        }
        EXPECT_GT(used + 19 * kMiB, mib * kMiB) << mib;  // and no fewer than would fit
    }
}

}  // namespace
}  // namespace lumara
