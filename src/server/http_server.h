// The HTTP/1.1 server: Boost.Beast on C++20 coroutines, one io_context run by one thread per
// core, one coroutine per connection. The only file that knows Beast.
#pragma once

#include <string>

#include "server/http_types.h"

namespace lumara {

/// Listens on ":" + `port` on every IPv4 and IPv6 interface and serves `app` on one thread per
/// core, the calling thread among them. Returns only when the server cannot go on (the address
/// cannot be bound, the port text is no port, a permanent accept failure), with that error's
/// text.
std::string serveHttp(const std::string& port, const App& app);

}  // namespace lumara
