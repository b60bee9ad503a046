// What routing makes of a request: its answer, or the job the hashing pool runs to answer it.
// Handlers are plain functions of the request; where they run is the server's decision.
#pragma once

#include <functional>
#include <variant>

#include "server/http/http_types.h"

namespace lumara {

using Handler = std::function<Response(const Request&)>;

/// Where the server runs a route's handler: on the connection's own I/O thread, or, for its
/// POST requests, on the hashing pool, because they hash passwords (tens of milliseconds of CPU
/// that must never hold up the other connections of an I/O thread).
enum class Runs { onConnection, onPoolForPost };

/// Whether `request`, matched to a route that `runs` so, goes to the hashing pool: only a
/// "POST" (methods are case-sensitive) to a route that runs on the pool for its posts.
constexpr bool runsOnPool(Runs runs, const Request& request) noexcept {
    return runs == Runs::onPoolForPost && request.method == "POST";
}

/// A request's handler to run on the hashing pool, and its busy twin: the handler that answers
/// at once when the pool has no place for the request, or none for the default busy answer.
/// Both point at handlers that outlive the job's run: the router's own.
struct PoolJob {
    const Handler* handler = nullptr;
    const Handler* whenBusy = nullptr;
};

/// What routing makes of a request: the answer itself, or the job whose run on the hashing pool
/// answers it.
using Routed = std::variant<Response, PoolJob>;

/// Routing as the server sees it (the rate gate in front of the router).
using Routing = std::function<Routed(const Request&)>;

}  // namespace lumara
