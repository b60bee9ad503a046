// A connection's peer address as the server tells clients apart.
#pragma once

#include <boost/asio/ip/address.hpp>

#include "clients/client_address.h"

namespace lumara {

/// Whether `address` is a loopback address (127.0.0.0/8, ::1, or such an IPv4 address mapped
/// into IPv6 by a dual-stack socket): the peer is a program on this machine.
[[nodiscard]] bool isLoopback(const boost::asio::ip::address& address) noexcept;

/// The client that `address` belongs to. An IPv4-mapped IPv6 address (an IPv4 client of a
/// dual-stack socket) is that IPv4 address.
[[nodiscard]] ClientAddress clientAddressOf(const boost::asio::ip::address& address);

}  // namespace lumara
