// The bounded pool of hashing workers, its places shared out by client.
#include "server/pool/hashing_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <tuple>
#include <utility>

#include "server/http/responses.h"

namespace lumara {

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

Response HashingPool::answerOf(Outcome&& outcome, const Handler* whenBusy, const Request& request,
                               std::exception_ptr& thrown) {
    if (thrown) return {};
    if (outcome) return std::move(*outcome);
    try {
        if (whenBusy) return (*whenBusy)(request);
        Response busy = refusalResponse({503, {}});
        busy.addFixed("Retry-After", kRetryAfterBusy);
        return busy;
    } catch (...) {
        thrown = std::current_exception();
        return {};
    }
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
    if (admission.busy) admission.busy->done(nullptr, std::nullopt);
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
    std::exception_ptr thrown;
    Outcome outcome;
    try {
        outcome = (*job.handler)(*job.request);
    } catch (...) {
        thrown = std::current_exception();
    }
    {
        const std::scoped_lock lock(mutex_);
        queue_.finish(client, bytes);
    }
    job.done(thrown, std::move(outcome));
}

}  // namespace lumara
