// The workers that run password hashing away from the I/O threads, with a bounded number of
// places: a job that finds them all taken is not queued, and its request is answered "busy".
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/thread_pool.hpp>

namespace lumara {

/// Waiting places per worker. A hash or a verification takes a few tens of milliseconds of one
/// processor, so a job that finds four others waiting for its worker is done within a fifth of
/// a second or so: a login waits no longer than that however many arrive, the rest are
/// answered "busy" at once instead of piling up for seconds, and a worker always has the next
/// job at hand while the I/O threads are busy elsewhere.
constexpr std::size_t kWaitingJobsPerWorker = 4;

class HashingPool {
public:
    explicit HashingPool(unsigned workers, std::size_t waitingPerWorker = kWaitingJobsPerWorker);
    ~HashingPool();
    HashingPool(const HashingPool&) = delete;
    HashingPool& operator=(const HashingPool&) = delete;

    /// A job's place in the pool, given back when it is destroyed.
    class Place {
    public:
        explicit Place(std::atomic<std::size_t>& jobs) : jobs_(&jobs) {}
        Place(Place&& other) noexcept : jobs_(std::exchange(other.jobs_, nullptr)) {}
        Place& operator=(Place&&) = delete;
        ~Place() {
            if (jobs_) jobs_->fetch_sub(1, std::memory_order_relaxed);
        }

    private:
        std::atomic<std::size_t>* jobs_;
    };

    /// A place for one job (running or waiting), or nothing when every worker is busy and all
    /// waiting places are taken.
    [[nodiscard]] std::optional<Place> claim();

    /// Where the jobs run.
    boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

    /// Jobs that may hold a place at once: one running per worker plus the waiting places.
    std::size_t capacity() const noexcept { return capacity_; }

    /// Gives the workers a lower priority than the I/O threads, so that a burst of logins never
    /// slows the other connections. Called on a worker, once per thread takes effect.
    static void lowerWorkerPriority();

private:
    boost::asio::thread_pool pool_;
    std::atomic<std::size_t> jobs_{0};
    std::size_t capacity_;
};

}  // namespace lumara
