// The bounded pool of hashing workers, its places shared out by client.
#include "server/hashing_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <tuple>
#include <utility>

#include "server/wire_format.h"

namespace lumara {

namespace {

/// Gives the calling worker a lower priority than the I/O threads, so that a burst of logins
/// never slows the other connections; once per thread.
void lowerWorkerPriority() {
    thread_local const bool lowered = setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10) == 0;
    std::ignore = lowered;
}

}  // namespace

HashingPool::HashingPool(unsigned workers, std::size_t waitingPerWorker)
    : capacity_(workers * (1 + waitingPerWorker)), queue_(capacity_), pool_(workers) {}

HashingPool::~HashingPool() {
    pool_.stop();
    pool_.join();
}

Response HashingPool::answerOf(Outcome&& outcome, const Handler* whenBusy, const Request& request,
                               std::exception_ptr& thrown) {
    if (thrown) return {};
    if (outcome) return std::move(*outcome);
    try {
        return whenBusy ? (*whenBusy)(request) : refusalResponse({503, {}});
    } catch (...) {
        thrown = std::current_exception();
        return {};
    }
}

void HashingPool::submit(const ClientAddress& client, Job job) {
    FairQueue<Job>::Admission admission;
    {
        const std::scoped_lock lock(mutex_);
        admission = queue_.admit(client, std::move(job), std::chrono::steady_clock::now());
    }
    if (admission.busy) admission.busy->done(nullptr, std::nullopt);
    // A job that took another's place takes over the step already posted for that one: one
    // step per waiting job.
    if (admission.waits && !admission.busy) boost::asio::post(pool_, [this] { runNext(); });
}

void HashingPool::runNext() {
    lowerWorkerPriority();
    std::optional<std::pair<ClientAddress, Job>> next;
    {
        const std::scoped_lock lock(mutex_);
        next = queue_.take();
    }
    if (!next) return;
    auto& [client, job] = *next;
    std::exception_ptr thrown;
    Outcome outcome;
    try {
        outcome = (*job.handler)(*job.request);
    } catch (...) {
        thrown = std::current_exception();
    }
    {
        const std::scoped_lock lock(mutex_);
        queue_.finish(client);
    }
    job.done(thrown, std::move(outcome));
}

}  // namespace lumara
