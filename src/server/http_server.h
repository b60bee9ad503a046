// The HTTP/1.1 server: one I/O thread per usable processor, each with its own io_context that
// owns the connections handed to it at accept; a bounded hashing pool beside them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "server/http_types.h"

namespace lumara {

/// How long the server waits on a connection before it gives up on it.
struct ConnectionTimeouts {
    /// A new connection must send its first byte within this.
    std::chrono::steady_clock::duration firstByte = std::chrono::seconds(30);
    /// A request head must be complete within this of its first byte.
    std::chrono::steady_clock::duration head = std::chrono::seconds(30);
    /// A body must make progress at least this often.
    std::chrono::steady_clock::duration bodyProgress = std::chrono::seconds(30);
    /// A kept-alive connection idle for this after its last answer is closed.
    std::chrono::steady_clock::duration idle = std::chrono::seconds(75);
    /// An answer must be taken by the client within this.
    std::chrono::steady_clock::duration send = std::chrono::seconds(30);
    /// A closing connection reads and drops what the client still sends for at most this.
    std::chrono::steady_clock::duration drain = std::chrono::seconds(5);
};

/// The processors this process may run on (its affinity mask), at least 1.
unsigned usableCPUCount();

/// How many connections an I/O thread takes before new ones go to the next thread.
inline constexpr unsigned kPackedConnections = 16;

/// Picks the I/O thread for each new connection, given how many connections each of `threads`
/// serves (`serving(i)`). Long-lived connections fill threads in turn: the first thread serving
/// fewer than kPackedConnections takes it, or else the one serving the fewest (the first of
/// them). A light load thus stays on a few threads, each finding several requests ready
/// whenever it wakes rather than sleeping and waking for each one; a heavy load spreads over
/// all. But while connections keep ending between one new connection and the next (clients
/// that open one per request), new ones go to the threads in turn: their count never shows how
/// busy a thread is, and one thread would end up serving them all.
class ThreadChooser {
public:
    template <class Serving>
    std::size_t next(std::size_t threads, Serving serving) {
        std::size_t chosen = threads;
        std::size_t fewest = 0;
        unsigned fewestCount = ~0u;
        unsigned total = 0;
        for (std::size_t i = 0; i < threads; ++i) {
            const unsigned count = serving(i);
            total += count;
            if (count < kPackedConnections && chosen == threads) chosen = i;
            if (count < fewestCount) {
                fewest = i;
                fewestCount = count;
            }
        }
        if (total < servedAfterLast_) chosen = (last_ + 1) % threads;  // some have ended since
        else if (chosen == threads) chosen = fewest;
        servedAfterLast_ = total + 1;
        last_ = chosen;
        return chosen;
    }

private:
    unsigned servedAfterLast_ = 0;
    std::size_t last_ = 0;
};

/// Listens on ":" + `port` on every IPv4 and IPv6 interface and serves `routing` on one
/// I/O thread per usable processor, the calling thread among them, with as many hashing
/// workers. Returns only when the server cannot go on (the address cannot be bound, the port
/// text is no port, a permanent accept failure), with that error's text.
std::string serveHTTP(const std::string& port, const Routing& routing, const ConnectionTimeouts& timeouts = {});

/// Serves the one connection on the connected TCP socket `descriptor` (taken over) on the
/// calling thread, with a hashing pool of one worker, and returns once it has closed. The
/// server's own connection loop, for tests with short time limits.
void serveConnectionOnThisThread(int descriptor, const Routing& routing, const ConnectionTimeouts& timeouts);

}  // namespace lumara
