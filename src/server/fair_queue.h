// The hashing pool's places shared out by client: waiting jobs taken from the clients in
// turn, and a full queue that makes room for a client holding fewer places than the one that
// holds the most. Pure bookkeeping, no threads and no clock of its own: the pool keeps it
// under its lock and tells it the time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include "server/client_address.h"

namespace lumara {

/// How long a client that was answered "busy" takes no other client's place (it still takes
/// a free one). Without it, clients that send their next job the moment the last is answered
/// would push each other out in turn without end, and the job of a client that waits for its
/// answers would be pushed out with them before its turn came. A person who is told to try
/// again does so after more than a second.
inline constexpr std::chrono::steady_clock::duration kBusyCoolDown = std::chrono::seconds(1);

/// Clients remembered as answered "busy": enough for every client of a flood to be held back;
/// beyond it a client is not remembered (and may push others out as any client may).
inline constexpr std::size_t kRememberedBusyClients = 4096;

/// The places (running or waiting jobs) of a bounded queue, shared out by client:
/// - `take` hands out the waiting jobs of the clients in turn, a client's own in arrival order;
/// - a job that finds a free place waits; one that finds every place taken takes the place of
///   the newest waiting job of the client that holds the most places (of those with a job
///   waiting), when its own client holds fewer than that and has not been answered "busy"
///   within kBusyCoolDown; otherwise it is turned away. Of clients holding as many, the one
///   last answered "busy" gives way first, then the one whose newest job came last.
/// So one client alone may fill the queue, but a few clients can never shut out the others.
template <class Job>
class FairQueue {
public:
    using Clock = std::chrono::steady_clock;

    explicit FairQueue(std::size_t capacity) : capacity_(capacity) {}

    /// What became of a job offered to the queue.
    struct Admission {
        /// The job has a place and waits for its turn.
        bool waits = false;
        /// The job to answer "busy" at once: the offered job itself when it has no place, or the
        /// waiting job whose place it took.
        std::optional<Job> busy;
    };

    /// Offers `job` of `client` to the queue at `now`.
    [[nodiscard]] Admission admit(const ClientAddress& client, Job job, Clock::time_point now) {
        Admission admission;
        if (places_ < capacity_) {
            enqueue(client, std::move(job));
            ++places_;
            admission.waits = true;
            return admission;
        }
        const auto heaviest = heaviestWaiting(now);
        if (heaviest == clients_.end() || placesOf(client) >= heaviest->second.places() || coolingDown(client, now)) {
            answeredBusy(client, now);
            admission.busy.emplace(std::move(job));
            return admission;
        }
        const ClientAddress theirClient = heaviest->first;
        Waiting& theirs = heaviest->second;
        admission.busy.emplace(std::move(theirs.waiting.back().job));
        theirs.waiting.pop_back();
        if (theirs.waiting.empty()) {
            turns_.erase(std::find(turns_.begin(), turns_.end(), theirClient));
            if (theirs.running == 0) clients_.erase(heaviest);
        }
        answeredBusy(theirClient, now);
        enqueue(client, std::move(job));
        admission.waits = true;
        return admission;
    }

    /// The next waiting job (the client whose turn it is, its oldest), now counted as running
    /// until `finish`; nothing when no job waits.
    [[nodiscard]] std::optional<std::pair<ClientAddress, Job>> take() {
        if (turns_.empty()) return std::nullopt;
        const ClientAddress client = turns_.front();
        turns_.pop_front();
        Waiting& state = clients_.at(client);
        std::pair<ClientAddress, Job> next(client, std::move(state.waiting.front().job));
        state.waiting.pop_front();
        ++state.running;
        if (!state.waiting.empty()) turns_.push_back(client);
        return next;
    }

    /// A running job of `client` is done: its place is free.
    void finish(const ClientAddress& client) {
        const auto it = clients_.find(client);
        if (it == clients_.end() || it->second.running == 0) return;
        --places_;
        if (--it->second.running == 0 && it->second.waiting.empty()) clients_.erase(it);
    }

    /// Places taken now (running and waiting jobs).
    std::size_t places() const noexcept { return places_; }
    /// Places `client` holds now.
    std::size_t placesOf(const ClientAddress& client) const {
        const auto it = clients_.find(client);
        return it == clients_.end() ? 0 : it->second.places();
    }

private:
    struct Entry {
        Job job;
        std::uint64_t arrival;
    };
    struct Waiting {
        std::deque<Entry> waiting;
        std::size_t running = 0;
        std::size_t places() const noexcept { return waiting.size() + running; }
    };
    using Clients = std::unordered_map<ClientAddress, Waiting, ClientAddressHash>;

    void enqueue(const ClientAddress& client, Job job) {
        Waiting& state = clients_[client];
        if (state.waiting.empty()) turns_.push_back(client);
        state.waiting.push_back({std::move(job), ++arrivals_});
    }

    bool coolingDown(const ClientAddress& client, Clock::time_point now) const {
        const auto it = busyUntil_.find(client);
        return it != busyUntil_.end() && it->second > now;
    }

    void answeredBusy(const ClientAddress& client, Clock::time_point now) {
        if (busyUntil_.size() >= kRememberedBusyClients && now >= nextSweep_) {
            std::erase_if(busyUntil_, [now](const auto& entry) { return entry.second <= now; });
            nextSweep_ = now + kBusyCoolDown;
        }
        const auto it = busyUntil_.find(client);
        if (it != busyUntil_.end()) it->second = now + kBusyCoolDown;
        else if (busyUntil_.size() < kRememberedBusyClients) busyUntil_.emplace(client, now + kBusyCoolDown);
    }

    /// The client that gives way to a lighter one: of those with a job waiting, the one that
    /// holds the most places; of several, one answered "busy" lately, then the one whose newest
    /// job came last.
    typename Clients::iterator heaviestWaiting(Clock::time_point now) {
        auto best = clients_.end();
        std::size_t bestPlaces = 0;
        bool bestCooling = false;
        for (auto it = clients_.begin(); it != clients_.end(); ++it) {
            const Waiting& state = it->second;
            if (state.waiting.empty()) continue;
            const bool cooling = coolingDown(it->first, now);
            const bool better =
                best == clients_.end() || state.places() > bestPlaces ||
                (state.places() == bestPlaces &&
                 (cooling != bestCooling ? cooling
                                         : state.waiting.back().arrival > best->second.waiting.back().arrival));
            if (!better) continue;
            best = it;
            bestPlaces = state.places();
            bestCooling = cooling;
        }
        return best;
    }

    std::size_t capacity_;
    std::size_t places_ = 0;
    std::uint64_t arrivals_ = 0;
    Clients clients_;
    /// The clients with waiting jobs, whose turn is next first.
    std::deque<ClientAddress> turns_;
    /// Until when each client answered "busy" lately takes no other's place.
    std::unordered_map<ClientAddress, Clock::time_point, ClientAddressHash> busyUntil_;
    Clock::time_point nextSweep_{};
};

}  // namespace lumara
