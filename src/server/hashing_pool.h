// The workers that run password hashing away from the I/O threads, with a bounded number of
// places shared out by client: a job that finds no place is not queued, and its request is
// answered "busy" at once.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/client_address.h"
#include "server/fair_queue.h"
#include "server/routing.h"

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

    /// Runs `job` for `request` of `client`: its handler on a worker, once the job has a place
    /// (see FairQueue) and its client's turn has come; or, when the job gets no place (at once)
    /// or loses its place to a client holding fewer (later), its busy twin on the caller's
    /// executor, or the default busy answer (503) when it has none. Completes on the caller's
    /// executor with the answer; an exception of either handler is the completion's. The job's
    /// handlers and `request` must stay valid until then.
    template <class Token>
    auto run(const ClientAddress& client, const PoolJob& job, const Request& request, Token&& token) {
        namespace net = boost::asio;
        return net::async_initiate<Token, void(std::exception_ptr, Response)>(
            [this, client, job, &request](auto completion) {
                using Completion = decltype(completion);
                // The caller's executor stays busy until the answer is back (its event loop
                // must not run out of work meanwhile).
                auto executor =
                    net::prefer(net::get_associated_executor(completion), net::execution::outstanding_work.tracked);
                auto waiting = std::make_shared<Completion>(std::move(completion));
                auto done = [waiting, executor, whenBusy = job.whenBusy, request = &request](std::exception_ptr thrown,
                                                                                             Outcome outcome) {
                    net::post(executor, [waiting, whenBusy, request, thrown, outcome = std::move(outcome)]() mutable {
                        Response answer = answerOf(std::move(outcome), whenBusy, *request, thrown);
                        std::move (*waiting)(thrown, std::move(answer));
                    });
                };
                submit(client, Job{job.handler, &request, std::move(done)});
            },
            token);
    }

    /// Jobs that may hold a place at once: one running per worker plus the waiting places.
    std::size_t capacity() const noexcept { return capacity_; }

private:
    /// What a job's run comes back with: its handler's answer, or nothing when it got no place
    /// or lost its place.
    using Outcome = std::optional<Response>;

    struct Job {
        const Handler* handler;
        const Request* request;
        /// Hands the outcome to the waiting caller, on its own executor.
        std::function<void(std::exception_ptr, Outcome)> done;
    };

    /// The answer a job completes with, on its caller's executor: its handler's, or, when it
    /// had no place, its busy twin's or the default busy answer. A busy twin's exception goes
    /// into `thrown`; when `thrown` is already set, the answer is never read.
    static Response answerOf(Outcome&& outcome, const Handler* whenBusy, const Request& request,
                             std::exception_ptr& thrown);
    void submit(const ClientAddress& client, Job job);
    /// A worker's step: the next job in turn, run, its place given back, its outcome handed on.
    void runNext();

    std::size_t capacity_;
    std::mutex mutex_;  ///< guards queue_
    FairQueue<Job> queue_;
    boost::asio::thread_pool pool_;
};

}  // namespace lumara
