// Port monitors: count every TCP connection accepted on port 80 and every UDP datagram
// received on port 53 into the rate killer. They serve nothing and answer nothing.
#pragma once

#include <cstdint>

#include "guard/rate_killer.h"

namespace lumara {

/// Listens on TCP `port` of every interface; counts and closes each connection. Returns only
/// when the port cannot be opened, after its "Warning" line. Blocks: run it on its own thread.
void monitorTCP(RateKiller& rk, std::uint16_t port = 80);

/// Receives datagrams on UDP `port` of every interface and counts each one. Returns only
/// when the port cannot be opened, after its "Warning" line. Blocks: run it on its own thread.
void monitorUDP(RateKiller& rk, std::uint16_t port = 53);

}  // namespace lumara
