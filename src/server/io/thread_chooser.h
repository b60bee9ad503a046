// Which I/O thread serves a newly accepted connection, from what the accept loop sees of each
// thread's load.
#pragma once

#include <cstddef>

namespace lumara {

/// How many connections an I/O thread takes before new ones go to the next thread. Eight keeps
/// a light load on few threads, each finding several requests ready when it wakes, and still
/// brings 64 busy connections onto eight threads. Measured with 64 kept-alive connections (wrk
/// in a closed loop): with the server on 5 or 8 CPUs of its own, 16 a thread left threads idle
/// and served 20-30 % fewer requests than 8, which serves as many as spreading every connection
/// evenly; with wrk on the same 15 CPUs, spreading evenly served a third fewer than 16 and cost
/// two thirds more CPU per request (each thread woke for about one request), 8 a quarter fewer.
inline constexpr unsigned kPackedConnections = 8;

/// What an accept loop sees of one I/O thread.
struct ThreadLoad {
    /// The connections it serves now.
    unsigned open = 0;
    /// The connections it has ended since it started (a count that may wrap around).
    unsigned ended = 0;
};

/// Picks the I/O thread for each connection that the accept loop on thread `own` accepts,
/// given each of `threads`' load (`load(i)`, a ThreadLoad). Long-lived connections fill threads
/// in turn: the first thread serving fewer than kPackedConnections takes it, or else the one
/// serving the fewest (the first of them). A light load thus stays on a few threads, each
/// finding several requests ready whenever it wakes rather than sleeping and waking for each
/// one; a heavy load spreads over all. But while connections keep ending between one accepted
/// connection and the next (clients that open one per request), filling threads would put
/// them all on the first: then each goes to the thread serving the fewest connections at that
/// moment, the accepting thread (awake anyway) first among equals, then the threads after it
/// in turn. A thread that keeps up serves alone; a connection that would wait behind another
/// goes to a thread that serves none, or fewer. Whether connections end between is seen anew
/// at the first connection of each batch (`firstOfBatch`: the loop has just woken, or let its
/// thread's connections run).
class ThreadChooser {
public:
    explicit ThreadChooser(std::size_t own = 0) : own_(own) {}

    template <class Load>
    std::size_t next(std::size_t threads, Load load, bool firstOfBatch) {
        std::size_t chosen = threads;
        std::size_t fewest = 0;
        unsigned fewestCount = ~0u;
        unsigned ended = 0;
        for (std::size_t i = 0; i < threads; ++i) {
            const ThreadLoad seen = load(i);
            ended += seen.ended;
            if (seen.open < kPackedConnections && chosen == threads) chosen = i;
            if (seen.open < fewestCount) {
                fewest = i;
                fewestCount = seen.open;
            }
        }
        if (firstOfBatch) endingBetween_ = ended != endedBefore_;
        endedBefore_ = ended;
        if (endingBetween_) return idlest(threads, load);
        return chosen < threads ? chosen : fewest;
    }

private:
    /// The thread serving the fewest connections: this loop's own, unless another serves fewer.
    template <class Load>
    std::size_t idlest(std::size_t threads, Load load) const {
        std::size_t best = own_;
        unsigned bestCount = load(own_).open;
        for (std::size_t step = 1; step < threads && bestCount > 0; ++step) {
            const std::size_t i = (own_ + step) % threads;
            const unsigned open = load(i).open;
            if (open < bestCount) {
                best = i;
                bestCount = open;
            }
        }
        return best;
    }

    std::size_t own_;
    unsigned endedBefore_ = 0;
    bool endingBetween_ = false;
};

}  // namespace lumara
