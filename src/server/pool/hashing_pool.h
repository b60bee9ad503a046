// The workers that run password hashing away from the I/O threads, with a bounded number of
// places shared out by network and client: a job that finds no place is not queued, and its
// request is answered "busy".
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "clients/client_address.h"
#include "server/pool/fair_queue.h"
#include "server/routing/routing.h"

namespace lumara {

/// What the hashing queue holds at most. Every client that waits can hold a place: 4,096
/// places, far more than the clients that wait at once in any flood the rate guard lets live
/// (each connection waits for one answer at a time), and 32 MiB of requests, which holds 256 of
/// the largest (a 64 KiB head and a 64 KiB body) or some 30,000 ordinary logins. A job waits
/// behind the networks that have jobs waiting, one job each per round, so a login from a
/// network of its own waits about as long as the few jobs ahead of it take, however many one
/// network sends.
inline constexpr QueueBounds kHashingQueueBounds{4096, 32 * 1024 * 1024};

class HashingPool {
public:
    explicit HashingPool(unsigned workers, QueueBounds bounds = kHashingQueueBounds);
    ~HashingPool();
    HashingPool(const HashingPool&) = delete;
    HashingPool& operator=(const HashingPool&) = delete;

    /// Runs `job` for `request` of `client`: its handler on a worker, once the job has a place
    /// (see FairQueue) and its turn has come; or, when the job gets no place (at once) or loses
    /// its place to a client holding fewer (later), its busy twin, or the default busy answer
    /// (503) when it has none. The awaiting coroutine resumes on its own executor with the
    /// answer, which keeps that executor's event loop busy meanwhile; an exception of either
    /// handler is thrown there. The job's handlers and `request` must stay valid until then.
    boost::asio::awaitable<Response> run(ClientAddress client, PoolJob job, const Request& request);

    /// What the queue holds at most, running and waiting jobs together.
    QueueBounds bounds() const noexcept { return bounds_; }

private:
    /// A job that got no place, or lost its place.
    struct Busy {};
    /// What a job's run comes back with: its handler's answer, its handler's exception, or Busy.
    using Outcome = std::variant<Response, std::exception_ptr, Busy>;

    struct Job {
        const Handler* handler;
        const Request* request;
        /// Hands the outcome to the waiting caller, on its own executor.
        std::function<void(Outcome)> done;
    };

    /// The hop to a worker and back: queues `handler` for `request` of `client`, and resumes
    /// the awaiting coroutine on its own executor with the outcome.
    boost::asio::awaitable<Outcome> outcomeOf(const ClientAddress& client, const Handler& handler,
                                              const Request& request);
    /// The bytes a waiting request keeps: its head's text and its body.
    static std::size_t requestBytes(const Request& request) noexcept;
    void submit(const ClientAddress& client, Job job, std::size_t bytes);
    /// A worker's step: the next job in turn, run, its place given back, its outcome handed on.
    void runNext();

    QueueBounds bounds_;
    std::mutex mutex_;  ///< guards queue_
    FairQueue<Job> queue_;
    boost::asio::thread_pool pool_;
};

}  // namespace lumara
