// Peer addresses: loopback or not, and the client each belongs to.
#include "server/io/peer_address.h"

namespace lumara {

namespace ip = boost::asio::ip;

bool isLoopback(const ip::address& address) noexcept {
    return address.is_loopback() || (address.is_v6() && address.to_v6().is_v4_mapped() &&
                                     ip::make_address_v4(ip::v4_mapped, address.to_v6()).is_loopback());
}

ClientAddress clientAddressOf(const ip::address& address) {
    if (address.is_v4()) return clientOfIPv4(address.to_v4().to_bytes());
    return clientOfIPv6(address.to_v6().to_bytes());
}

}  // namespace lumara
