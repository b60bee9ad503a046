// Who a request comes from, as the server shares out what clients may hold (hashing places,
// registration memory): a client, and the network it belongs to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

/// The client of the IPv4 address `bytes`.
[[nodiscard]] ClientAddress clientOfIPv4(const std::array<std::uint8_t, 4>& bytes) noexcept;

/// The client of the IPv6 address `bytes`: an IPv4-mapped address is that IPv4 client, any
/// other address its /64.
[[nodiscard]] ClientAddress clientOfIPv6(const std::array<std::uint8_t, 16>& bytes) noexcept;

/// The client an address written as text names: an IPv6 address ("2001:db8::1", a zone after
/// '%' allowed and ignored), else a dotted IPv4 address ("192.0.2.1"); the text is read up to
/// a NUL byte. Nothing for any other text.
[[nodiscard]] std::optional<ClientAddress> parseClientAddress(std::string_view text);

/// The network `client` belongs to, as a ClientAddress with the rest of its bits zero: an IPv4
/// client's /24, an IPv6 client's /48 (what one customer of a provider is given, so one
/// customer's 65,536 /64s count as one network).
[[nodiscard]] ClientAddress networkOf(const ClientAddress& client) noexcept;

/// The text a log line shows for `client`: "192.0.2.7" or "2001:db8:1:2::/64".
[[nodiscard]] std::string clientText(const ClientAddress& client);

/// The text a log line shows for the network of `client`: "192.0.2.0/24" or "2001:db8:1::/48".
[[nodiscard]] std::string networkText(const ClientAddress& client);

}  // namespace lumara
