// The server's thread counts from its processors and its cgroup's limits.
#include "server/io/server_size.h"

#include <algorithm>
#include <cstdint>

#include "base/text.h"

namespace lumara {

namespace {

constexpr std::uint64_t kMiB = 1024u * 1024u;

void appendCount(std::string& out, unsigned count, std::string_view one, std::string_view many) {
    appendDecimal(out, count);
    out += ' ';
    out += count == 1 ? one : many;
}

}  // namespace

ServerSize sizeServer(unsigned affinityCPUs, const CgroupLimits& limits, const HashingMemory& memory) {
    // At least one processor is assumed, which also keeps the upper bound of the clamp below from
    // falling under its lower bound of 1.
    const unsigned affinity = std::max(1u, affinityCPUs);
    const bool quotaLimits = limits.cpus && *limits.cpus < affinity;
    const unsigned cpus = quotaLimits ? std::max(1u, *limits.cpus) : affinity;

    unsigned workers = cpus;
    if (limits.memoryBytes) {
        const std::uint64_t reserved = memory.accounts + kServerBaseMemory;
        // The values are unsigned, so a limit below the reserve would wrap to a huge room; it
        // counts as no room instead, and one worker remains.
        const std::uint64_t room = *limits.memoryBytes > reserved ? *limits.memoryBytes - reserved : 0;
        const std::uint64_t perHash = std::max<std::uint64_t>(memory.perHash, 1);
        // With 8 processors, a 512 MiB limit, 64 MiB for accounts and 64 MiB per hash, 416 MiB are
        // left, enough for 6 workers.
        workers = static_cast<unsigned>(std::clamp<std::uint64_t>(room / perHash, 1, cpus));
    }
    // Compared with the count after the quota, so a reduction by the quota alone is not put down
    // to memory.
    const bool memoryLimits = workers < cpus;

    ServerSize size{cpus, workers, {}};
    if (!quotaLimits && !memoryLimits) return size;
    std::string& note = size.note;
    if (quotaLimits) {
        note += "CPU quota ";
        appendDecimal(note, cpus);
        note += " of ";
        appendCount(note, affinity, "CPU", "CPUs");
    }
    if (memoryLimits) {
        if (quotaLimits) note += ", ";
        note += "memory limit ";
        appendDecimal(note, *limits.memoryBytes / kMiB);
        note += " MiB";
    }
    // A full note reads "CPU quota 4 of 8 CPUs, memory limit 192 MiB: 4 I/O threads, 2 hashing
    // workers".
    note += ": ";
    appendCount(note, cpus, "I/O thread", "I/O threads");
    note += ", ";
    appendCount(note, workers, "hashing worker", "hashing workers");
    return size;
}

}  // namespace lumara
