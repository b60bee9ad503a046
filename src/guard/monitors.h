// Port monitors: count every TCP connection accepted on port 80 and every UDP datagram
// received on port 53 into the rate killer. They serve nothing and answer nothing.
#pragma once

#include <cstdint>
#include <functional>

#include "base/result.h"
#include "guard/rate_killer.h"

namespace lumara {

/// Listens on TCP `port` of every interface; counts and closes each connection. Returns only
/// when the port cannot be opened, after its "Warning" line. Blocks: run it on its own thread.
/// `settled`, when given, is called once the monitor's line is logged, whichever it is.
void monitorTCP(RateKiller& rateKiller, std::uint16_t port, const std::function<void()>& settled = {});

/// Receives datagrams on UDP `port` of every interface and counts each one. Returns only
/// when the port cannot be opened, after its "Warning" line. Blocks: run it on its own thread.
/// `settled` as for monitorTCP.
void monitorUDP(RateKiller& rateKiller, std::uint16_t port, const std::function<void()>& settled = {});

/// A monitor's socket: the descriptor of a socket bound to `port` of every interface (one
/// dual-stack IPv6 socket, or IPv4 where the system has no IPv6) and, for TCP, listening; or,
/// when it could not be opened, the error's text in the form
/// "listen tcp :80: bind: address already in use".
Result<int> listenTCP(std::uint16_t port);
Result<int> listenUDP(std::uint16_t port);

/// The monitors' loops over an open socket: count each accepted connection and close it at
/// once / count each datagram received. Failed accepts and receives are neither counted nor
/// logged. They return never; the process ends from inside `recordPacket`.
[[noreturn]] void countConnections(RateKiller& rateKiller, int listener);
[[noreturn]] void countDatagrams(RateKiller& rateKiller, int socket);

}  // namespace lumara
