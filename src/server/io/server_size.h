// How many I/O threads and hashing workers the server runs: one of each per processor it may
// use, fewer where its cgroup's CPU quota allows fewer processors than its affinity mask, and
// fewer hashing workers where their memory would not fit the cgroup's memory limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/io/cgroup_limits.h"

namespace lumara {

/// What the server keeps in memory besides the hashing workers and the accounts' budget: the
/// process at rest, its connections' buffers and the session table under ordinary use.
inline constexpr std::size_t kServerBaseMemory = 32u * 1024u * 1024u;

/// What the hashing workers are sized by: the memory one hash takes, and the memory the
/// accounts may come to hold (their registration budget) beside the workers.
struct HashingMemory {
    std::uint64_t perHash = 0;
    std::uint64_t accounts = 0;
};

struct ServerSize {
    unsigned ioThreads;
    unsigned hashingWorkers;
    /// One line naming the limits that made the figures smaller, and the figures; empty when
    /// no limit changed them.
    std::string note;
};

/// The sizes for a process whose affinity mask holds `affinityCPUs` processors under `limits`:
/// as many I/O threads as processors (the quota's if smaller), as many hashing workers, fewer
/// where the memory limit, less `memory.accounts` and kServerBaseMemory, holds fewer hashes of
/// `memory.perHash` at once; at least one of each.
ServerSize sizeServer(unsigned affinityCPUs, const CgroupLimits& limits, const HashingMemory& memory);

}  // namespace lumara
