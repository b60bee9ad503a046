// The listening sockets of every interface, and the words of their failures: one dual-stack
// opener for the HTTP listener and the port monitors alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lumara {

/// A system error's reason as error texts word it: the message with its first letter lowered
/// ("address already in use").
[[nodiscard]] std::string reasonText(std::string message);

/// The reason of the system error number `error` (an errno value), worded as reasonText.
[[nodiscard]] std::string reasonText(int error);

/// "listen tcp :80: bind: address already in use": the listen of `network` ("tcp", "udp") on
/// `port`, the system call that failed and its reason.
[[nodiscard]] std::string listenErrorText(std::string_view network, std::uint16_t port, std::string_view call,
                                          std::string_view reason);

/// An open socket bound to every interface.
struct ListenSocket {
    int fd = -1;
    /// Whether it is one dual-stack IPv6 socket (IPv4 arrives as mapped addresses); false for
    /// the plain IPv4 socket of a system without IPv6.
    bool v6 = true;
};

/// Opens a socket of `type` (SOCK_STREAM or SOCK_DGRAM, close-on-exec) bound to `port` of
/// every interface and, for SOCK_STREAM, listening with addresses reusable; or returns the
/// listenErrorText of the call that failed.
[[nodiscard]] Result<ListenSocket> openListenSocket(int type, std::uint16_t port);

}  // namespace lumara
