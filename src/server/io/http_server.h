// The HTTP/1.1 server: one I/O thread per usable processor, each with its own io_context that
// owns the connections handed to it at accept; a bounded hashing pool beside them, sized by the
// same processors and by the memory the process may use.
#pragma once

#include <functional>
#include <string>

#include "server/io/connection_timeouts.h"
#include "server/io/server_size.h"
#include "server/routing/routing.h"

namespace lumara {

/// The processors this process may run on (its affinity mask), at least 1.
unsigned affinityCPUCount();

/// The I/O threads and hashing workers for this process: its affinity mask under its cgroup's
/// CPU quota and memory limit, the workers sized by `memory` (sizeServer).
ServerSize processServerSize(const HashingMemory& memory);

/// The processors this process may use: its affinity mask's, fewer where its cgroup's CPU quota
/// allows fewer; at least 1.
unsigned usableCPUCount();

/// One round of the I/O threads' liveness check: whether every I/O thread has run the no-op
/// posted to it by the round before (true for the first round), after which it posts this
/// round's no-op to each. Callable from any thread; false once the server has stopped.
using IOThreadsRound = std::function<bool()>;

/// Called on the calling thread of serveHTTP once the listener is open, before any connection
/// is served, with the I/O threads' liveness check.
using OnListening = std::function<void(IOThreadsRound)>;

/// Listens on ":" + `port` on every IPv4 and IPv6 interface and serves `routing` on one
/// I/O thread per usable processor, the calling thread among them, with as many hashing
/// workers as the memory limit allows for hashes and accounts of `memory` (processServerSize;
/// a limit that changed the figures is logged once, when the listener is open). Returns only when the server cannot go
/// on (the address cannot be bound, the port text is no port, a permanent accept failure), with that error's text.
std::string serveHTTP(const std::string& port, const Routing& routing, const HashingMemory& memory,
                      const ConnectionTimeouts& timeouts = {}, const OnListening& onListening = {});

}  // namespace lumara
