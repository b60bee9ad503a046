// Peer addresses: loopback or not, and the client each belongs to.
#include "server/io/peer_address.h"

#include <cstring>

namespace lumara {

namespace ip = boost::asio::ip;

bool isLoopback(const ip::address& address) noexcept {
    return address.is_loopback() || (address.is_v6() && address.to_v6().is_v4_mapped() &&
                                     ip::make_address_v4(ip::v4_mapped, address.to_v6()).is_loopback());
}

ClientAddress clientAddressOf(const ip::address& address) {
    ClientAddress client;
    if (address.is_v4()) {
        client.bytes = ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes();
        return client;
    }
    const ip::address_v6 v6 = address.to_v6();
    client.bytes = v6.to_bytes();
    if (v6.is_v4_mapped()) return client;
    std::memset(client.bytes.data() + 8, 0, 8);  // the /64 prefix
    return client;
}

}  // namespace lumara
