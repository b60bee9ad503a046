// The bounded pool of hashing workers.
#include "server/hashing_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <tuple>
#include <utility>

namespace lumara {

HashingPool::HashingPool(unsigned workers, std::size_t waitingPerWorker)
    : pool_(workers), capacity_(workers * (1 + waitingPerWorker)) {}

HashingPool::~HashingPool() {
    pool_.stop();
    pool_.join();
}

std::optional<HashingPool::Place> HashingPool::claim() {
    std::size_t jobs = jobs_.load(std::memory_order_relaxed);
    do {
        if (jobs >= capacity_) return std::nullopt;
    } while (!jobs_.compare_exchange_weak(jobs, jobs + 1, std::memory_order_relaxed));
    return Place(jobs_);
}

void HashingPool::lowerWorkerPriority() {
    thread_local const bool lowered = setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10) == 0;
    std::ignore = lowered;
}

}  // namespace lumara
