// The hashing pool's places shared out by network and client: waiting jobs taken from the
// networks in turn and from each network's clients in turn, and a full queue that makes room
// for a client holding at least two places fewer than the one that holds the most. Pure
// bookkeeping, no threads and no clock: the pool keeps it under its lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include "clients/client_address.h"

namespace lumara {

/// How much a queue holds at most: jobs (running and waiting), and the request bytes they keep.
struct QueueBounds {
    std::size_t places = 0;
    std::size_t bytes = 0;
};

/// The places (running or waiting jobs) of a bounded queue, shared out by network and client:
/// - `take` hands out the waiting jobs of the networks (networkOf) in turn, within a network
///   those of its clients in turn, and a client's own in arrival order; so one network's many
///   clients share one network's turn;
/// - a job that finds room waits; one that finds the queue full (in places or bytes) takes the
///   place of the newest waiting job of the client that holds the most places (of those with a
///   job waiting), when its own client then still holds fewer than that one held; otherwise it
///   is turned away. Of clients holding as many, the one whose newest job came last gives way.
/// So a client that holds no place is never turned away while another holds two or more, and a
/// newcomer never pushes out a client's only place: when every client holds one, the places
/// stay with them (no turn of pushing each other out), however often the one turned away
/// tries again. One client alone may fill the queue.
template <class Job>
class FairQueue {
public:
    explicit FairQueue(QueueBounds bounds) : bounds_(bounds) {}

    /// What became of a job offered to the queue.
    struct Admission {
        /// The job has a place and waits for its turn.
        bool waits = false;
        /// The job to answer "busy": the offered job itself when it has no place, or the waiting
        /// job whose place it took.
        std::optional<Job> busy;
    };

    /// A job handed out to run, with what it holds until `finish`.
    struct Taken {
        ClientAddress client;
        Job job;
        std::size_t bytes = 0;
    };

    /// Offers `job` of `client`, keeping `bytes` of request, to the queue.
    [[nodiscard]] Admission admit(const ClientAddress& client, Job job, std::size_t bytes) {
        Admission admission;
        if (places_ < bounds_.places && bytes <= bounds_.bytes - bytes_) {
            enqueue(client, std::move(job), bytes);
            admission.waits = true;
            return admission;
        }
        const auto heaviest = heaviestWaiting();
        if (heaviest == clients_.end() || placesOf(client) + 1 >= heaviest->second.places() ||
            bytes > bounds_.bytes - bytes_ + heaviest->second.waiting.back().bytes) {
            admission.busy.emplace(std::move(job));
            return admission;
        }
        admission.busy.emplace(dropNewest(heaviest));
        enqueue(client, std::move(job), bytes);
        admission.waits = true;
        return admission;
    }

    /// The next waiting job (the network whose turn it is, its client whose turn it is, that
    /// client's oldest), now counted as running until `finish`; nothing when no job waits.
    [[nodiscard]] std::optional<Taken> take() {
        if (networkTurns_.empty()) return std::nullopt;
        const ClientAddress network = networkTurns_.front();
        networkTurns_.pop_front();
        std::deque<ClientAddress>& clientTurns = networks_.at(network);
        const ClientAddress client = clientTurns.front();
        clientTurns.pop_front();
        Client& state = clients_.at(client);
        Entry entry = std::move(state.waiting.front());
        state.waiting.pop_front();
        ++state.running;
        if (!state.waiting.empty()) clientTurns.push_back(client);
        if (clientTurns.empty()) networks_.erase(network);
        else networkTurns_.push_back(network);
        return Taken{client, std::move(entry.job), entry.bytes};
    }

    /// A running job of `client`, keeping `bytes`, is done: its place is free.
    void finish(const ClientAddress& client, std::size_t bytes) {
        const auto it = clients_.find(client);
        if (it == clients_.end() || it->second.running == 0) return;
        --places_;
        bytes_ -= std::min(bytes, bytes_);
        if (--it->second.running == 0 && it->second.waiting.empty()) clients_.erase(it);
    }

    /// Places taken now (running and waiting jobs).
    std::size_t places() const noexcept { return places_; }
    /// Request bytes the jobs holding places keep now.
    std::size_t bytes() const noexcept { return bytes_; }
    /// Places `client` holds now.
    std::size_t placesOf(const ClientAddress& client) const {
        const auto it = clients_.find(client);
        return it == clients_.end() ? 0 : it->second.places();
    }

private:
    struct Entry {
        Job job;
        std::size_t bytes;
        std::uint64_t arrival;
    };
    struct Client {
        std::deque<Entry> waiting;
        std::size_t running = 0;
        std::size_t places() const noexcept { return waiting.size() + running; }
    };
    using Clients = std::unordered_map<ClientAddress, Client, ClientAddressHash>;

    void enqueue(const ClientAddress& client, Job job, std::size_t bytes) {
        Client& state = clients_[client];
        if (state.waiting.empty()) {
            const ClientAddress network = networkOf(client);
            std::deque<ClientAddress>& clientTurns = networks_[network];
            if (clientTurns.empty()) networkTurns_.push_back(network);
            clientTurns.push_back(client);
        }
        state.waiting.push_back({std::move(job), bytes, ++arrivals_});
        ++places_;
        bytes_ += bytes;
    }

    /// Takes the newest waiting job of `it`'s client out of the queue; a client or network left
    /// with nothing waiting leaves the turns.
    Job dropNewest(typename Clients::iterator it) {
        Client& state = it->second;
        Entry entry = std::move(state.waiting.back());
        state.waiting.pop_back();
        --places_;
        bytes_ -= entry.bytes;
        if (state.waiting.empty()) {
            const ClientAddress network = networkOf(it->first);
            std::deque<ClientAddress>& clientTurns = networks_.at(network);
            clientTurns.erase(std::find(clientTurns.begin(), clientTurns.end(), it->first));
            if (clientTurns.empty()) {
                networks_.erase(network);
                networkTurns_.erase(std::find(networkTurns_.begin(), networkTurns_.end(), network));
            }
            if (state.running == 0) clients_.erase(it);
        }
        return std::move(entry.job);
    }

    /// The client that gives way: of those with a job waiting, the one that holds the most
    /// places; of several, the one whose newest job came last.
    typename Clients::iterator heaviestWaiting() {
        auto best = clients_.end();
        for (auto it = clients_.begin(); it != clients_.end(); ++it) {
            const Client& state = it->second;
            if (state.waiting.empty()) continue;
            if (best == clients_.end() || state.places() > best->second.places() ||
                (state.places() == best->second.places() &&
                 state.waiting.back().arrival > best->second.waiting.back().arrival))
                best = it;
        }
        return best;
    }

    QueueBounds bounds_;
    std::size_t places_ = 0;
    std::size_t bytes_ = 0;
    std::uint64_t arrivals_ = 0;
    Clients clients_;
    /// Each network with waiting jobs: its clients with waiting jobs, whose turn is next first.
    std::unordered_map<ClientAddress, std::deque<ClientAddress>, ClientAddressHash> networks_;
    /// The networks with waiting jobs, whose turn is next first.
    std::deque<ClientAddress> networkTurns_;
};

}  // namespace lumara
