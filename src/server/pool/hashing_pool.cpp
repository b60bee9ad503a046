// The bounded pool of hashing workers, its places shared out by client.
#include "server/pool/hashing_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/responses.h"

namespace lumara {

namespace net = boost::asio;

namespace {

/// Gives the calling worker a lower priority than the I/O threads, so that a burst of logins
/// never slows the other connections; once per thread.
void lowerWorkerPriority() {
    thread_local const bool lowered = setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10) == 0;
    std::ignore = lowered;
}

}  // namespace

HashingPool::HashingPool(unsigned workers, QueueBounds bounds) : bounds_(bounds), queue_(bounds), pool_(workers) {}

HashingPool::~HashingPool() {
    pool_.stop();
    pool_.join();
}

net::awaitable<Response> HashingPool::run(ClientAddress client, PoolJob job, const Request& request) {
    Outcome outcome = co_await outcomeOf(client, *job.handler, request);
    if (Response* answer = std::get_if<Response>(&outcome)) co_return std::move(*answer);
    if (const std::exception_ptr* thrown = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*thrown);
    // No place: answered here, on the caller's executor.
    if (job.whenBusy) co_return (*job.whenBusy)(request);
    Response busy = refusalResponse({503, {}});
    busy.addFixed("Retry-After", kRetryAfterBusy);
    co_return busy;
}

net::awaitable<HashingPool::Outcome> HashingPool::outcomeOf(const ClientAddress& client, const Handler& handler,
                                                            const Request& request) {
    return net::async_initiate<decltype(net::use_awaitable), void(Outcome)>(
        [this, &client, &handler, &request](auto completion) {
            // The caller's executor stays busy until the outcome is back (its event loop must
            // not run out of work meanwhile).
            auto executor =
                net::prefer(net::get_associated_executor(completion), net::execution::outstanding_work.tracked);
            auto waiting = std::make_shared<decltype(completion)>(std::move(completion));
            auto done = [waiting, executor](Outcome outcome) {
                net::post(executor, [waiting, outcome = std::move(outcome)]() mutable {
                    std::move (*waiting)(std::move(outcome));
                });
            };
            submit(client, Job{&handler, &request, std::move(done)}, requestBytes(request));
        },
        net::use_awaitable);
}

std::size_t HashingPool::requestBytes(const Request& request) noexcept {
    std::size_t bytes = request.method.size() + request.rawPath.size() + request.query.size() + request.body.size();
    for (const auto& [name, value] : request.headers) bytes += name.size() + value.size() + 4;  // ": ", CRLF
    return bytes;
}

void HashingPool::submit(const ClientAddress& client, Job job, std::size_t bytes) {
    FairQueue<Job>::Admission admission;
    {
        const std::scoped_lock lock(mutex_);
        admission = queue_.admit(client, std::move(job), bytes);
    }
    if (admission.busy) admission.busy->done(Busy{});
    // A job that took another's place takes over the step already posted for that one: one
    // step per waiting job.
    if (admission.waits && !admission.busy) boost::asio::post(pool_, [this] { runNext(); });
}

void HashingPool::runNext() {
    lowerWorkerPriority();
    std::optional<FairQueue<Job>::Taken> next;
    {
        const std::scoped_lock lock(mutex_);
        next = queue_.take();
    }
    if (!next) return;
    auto& [client, job, bytes] = *next;
    Outcome outcome;
    try {
        outcome = (*job.handler)(*job.request);
    } catch (...) {
        outcome = std::current_exception();
    }
    {
        const std::scoped_lock lock(mutex_);
        queue_.finish(client, bytes);
    }
    job.done(std::move(outcome));
}

}  // namespace lumara
