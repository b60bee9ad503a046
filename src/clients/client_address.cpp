// Clients and their networks: the keys that hashing places and registration memory are shared
// out by, from an address's bytes or its text.
#include "clients/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace lumara {

namespace {

/// Bytes 0 to 11 of an IPv4-mapped IPv6 address.
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMappedIPv4(const ClientAddress& client) noexcept {
    return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), client.bytes.begin());
}

/// `client` written as an address, then "/" and `prefixLength` when it is not a whole address.
std::string addressText(const ClientAddress& client, int prefixLength) {
    char text[INET6_ADDRSTRLEN] = {};
    if (isMappedIPv4(client)) inet_ntop(AF_INET, client.bytes.data() + 12, text, sizeof text);
    else inet_ntop(AF_INET6, client.bytes.data(), text, sizeof text);
    std::string written(text);
    if (prefixLength > 0) {
        written.push_back('/');
        written.append(std::to_string(prefixLength));
    }
    return written;
}

}  // namespace

ClientAddress clientOfIPv4(const std::array<std::uint8_t, 4>& bytes) noexcept {
    ClientAddress client;
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), client.bytes.begin());
    std::copy(bytes.begin(), bytes.end(), client.bytes.begin() + 12);
    return client;
}

ClientAddress clientOfIPv6(const std::array<std::uint8_t, 16>& bytes) noexcept {
    ClientAddress client{bytes};
    if (!isMappedIPv4(client)) std::fill(client.bytes.begin() + 8, client.bytes.end(), std::uint8_t{0});  // the /64
    return client;
}

std::optional<ClientAddress> parseClientAddress(std::string_view text) {
    const std::string written(text);
    const char* address = written.c_str();
    // A zone ("fe80::1%eth0") names the interface the address belongs to, nothing of the client.
    const char* zone = std::strchr(address, '%');
    std::array<std::uint8_t, 16> v6{};
    if (inet_pton(AF_INET6, zone ? std::string(address, zone).c_str() : address, v6.data()) == 1)
        return clientOfIPv6(v6);
    std::array<std::uint8_t, 4> v4{};
    if (inet_pton(AF_INET, address, v4.data()) == 1) return clientOfIPv4(v4);
    return std::nullopt;
}

std::size_t ClientAddressHash::operator()(const ClientAddress& client) const noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, client.bytes.data(), sizeof high);
    std::memcpy(&low, client.bytes.data() + sizeof high, sizeof low);
    return std::hash<std::uint64_t>{}(high * 0x9e3779b97f4a7c15ULL ^ low);
}

ClientAddress networkOf(const ClientAddress& client) noexcept {
    ClientAddress network = client;
    const std::size_t kept = isMappedIPv4(client) ? 15 : 6;  // the /24 of IPv4, the /48 of IPv6
    std::fill(network.bytes.begin() + static_cast<std::ptrdiff_t>(kept), network.bytes.end(), std::uint8_t{0});
    return network;
}

std::string clientText(const ClientAddress& client) { return addressText(client, isMappedIPv4(client) ? 0 : 64); }

std::string networkText(const ClientAddress& client) {
    return addressText(networkOf(client), isMappedIPv4(client) ? 24 : 48);
}

}  // namespace lumara
