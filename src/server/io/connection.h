// One connection's life on the I/O thread that owns it, from its accepted socket to its close.
#pragma once

#include <atomic>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/io/connection_timeouts.h"
#include "server/routing/routing.h"

namespace lumara {

class HashingPool;

/// What every connection needs from the server; lives as long as the server.
struct ServerParts {
    const Routing* routing;
    HashingPool* pool;
    ConnectionTimeouts timeouts;
};

/// The connections an I/O thread serves now and those it has ended (a count that wraps
/// around). Its connections keep them; accept loops on other threads read them.
struct ConnectionCounts {
    std::atomic<unsigned> open{0};
    std::atomic<unsigned> ended{0};
};

/// Serves the connected socket `descriptor` (taken over) from `peer` on `context`, whose thread
/// reads, routes, answers and writes all its requests, counted in `counts` if given (at once,
/// while the rest is done on that thread). Returns at once; closes the socket when the event
/// loop cannot take it. May be called from any thread.
void startConnection(int descriptor, const boost::asio::ip::tcp::endpoint& peer, boost::asio::io_context& context,
                     const ServerParts* parts, ConnectionCounts* counts = nullptr);

/// Serves the one connection on the connected TCP socket `descriptor` (taken over) on the
/// calling thread, with a hashing pool of one worker, and returns once it has closed. The
/// server's own connection loop, for tests with short time limits.
void serveConnectionOnThisThread(int descriptor, const Routing& routing, const ConnectionTimeouts& timeouts);

}  // namespace lumara
