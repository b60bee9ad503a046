// Who a request comes from, as the hashing pool shares its places out: the peer's address, or
// the client a reverse proxy on this machine names in its forwarding headers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "server/http_types.h"

namespace lumara {

/// A client as the server tells clients apart: an IPv4 address whole, an IPv6 address by its
/// /64 prefix (the least a site or a home is given, so one host's many addresses count as
/// one), kept as the 16 bytes of an IPv6 address (IPv4 as IPv4-mapped).
struct ClientAddress {
    std::array<std::uint8_t, 16> bytes{};
    friend bool operator==(const ClientAddress&, const ClientAddress&) = default;
};

struct ClientAddressHash {
    std::size_t operator()(const ClientAddress& client) const noexcept;
};

/// Whether `address` is a loopback address (127.0.0.0/8, ::1, or such an IPv4 address mapped
/// into IPv6 by a dual-stack socket): the peer is a program on this machine.
[[nodiscard]] bool isLoopback(const boost::asio::ip::address& address) noexcept;

/// The client that `address` belongs to. An IPv4-mapped IPv6 address (an IPv4 client of a
/// dual-stack socket) is that IPv4 address.
ClientAddress clientAddressOf(const boost::asio::ip::address& address);

/// The address a reverse proxy says it forwarded the request for: the last entry of the
/// X-Forwarded-For fields (what follows the last field's last comma, quotes or not: the entry
/// the nearest proxy added), or, without those, the "for=" of the last element of the
/// Forwarded fields. Nothing when the request carries neither, or when that last entry is no
/// address ("unknown", an obfuscated name, a malformed text, an address with a port that is none).
[[nodiscard]] std::optional<boost::asio::ip::address> forwardedFor(const Request& request);

/// The client of a request from `peer`: when the peer is a loopback address (a reverse proxy
/// on this machine) and the request names the client it was forwarded for, that client;
/// otherwise the peer itself. From any other peer the forwarding headers are ignored, since
/// any client can send them.
ClientAddress requestClient(const boost::asio::ip::address& peer, const Request& request);

}  // namespace lumara
