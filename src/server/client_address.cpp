// Client addresses: the key the hashing pool shares its places by, and the forwarding headers
// of a reverse proxy on this machine.
#include "server/client_address.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "server/forwarded.h"
#include "text.h"

namespace lumara {

namespace {

namespace ip = boost::asio::ip;

/// Whether `port` is what may follow an address and its colon: decimal digits ("4711"), or an
/// obfuscated port ("_a1", '_' then letters, digits, '.', '_' and '-').
bool isPort(std::string_view port) noexcept {
    if (port.starts_with('_')) {
        return port.size() > 1 && std::all_of(port.begin() + 1, port.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (asciiLower(c) >= 'a' && asciiLower(c) <= 'z') || c == '.' ||
                          c == '_' || c == '-';
               });
    }
    return parseDecimal(port, 65535).has_value();
}

/// The address in one forwarding entry: "192.0.2.1", "192.0.2.1:4711", "2001:db8::1",
/// "[2001:db8::1]" or "[2001:db8::1]:4711", with optional white space around it. Anything else
/// after the address, a port that is none included, makes the entry no address.
std::optional<ip::address> parseEntry(std::string_view entry) {
    entry = trimOws(entry);
    if (entry.starts_with('[')) {
        const std::size_t close = entry.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view rest = entry.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !isPort(rest.substr(1)))) return std::nullopt;
        entry = entry.substr(1, close - 1);
    } else if (entry.find(':') == entry.rfind(':') && entry.find(':') != std::string_view::npos) {
        // One colon: an IPv4 address and its port.
        if (!isPort(entry.substr(entry.find(':') + 1))) return std::nullopt;
        entry = entry.substr(0, entry.find(':'));
    }
    boost::system::error_code ec;
    const ip::address address = ip::make_address(std::string(entry), ec);
    if (ec) return std::nullopt;
    return address;
}

}  // namespace

std::size_t ClientAddressHash::operator()(const ClientAddress& client) const noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, client.bytes.data(), sizeof high);
    std::memcpy(&low, client.bytes.data() + sizeof high, sizeof low);
    // An IPv6 prefix has only its high half set and a mapped IPv4 address only its low half, so
    // both halves must take part in the hash.
    return std::hash<std::uint64_t>{}(high * 0x9e3779b97f4a7c15ULL ^ low);
}

ClientAddress clientAddressOf(const ip::address& address) {
    ClientAddress client;
    if (address.is_v4()) {
        client.bytes = ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes();
        return client;
    }
    const ip::address_v6 v6 = address.to_v6();
    client.bytes = v6.to_bytes();
    // This must come before the clearing below: a mapped address keeps its IPv4 part in the last
    // four bytes, and without them all IPv4 clients would become one.
    if (v6.is_v4_mapped()) return client;
    // 2001:db8::1 and 2001:db8::2 thus give equal bytes.
    std::memset(client.bytes.data() + 8, 0, 8);  // the /64 prefix
    return client;
}

std::optional<ip::address> forwardedFor(const Request& request) {
    std::string_view lastForwardedFor;
    std::string_view lastForwarded;
    bool anyForwardedFor = false;
    for (const auto& [name, value] : request.headers) {
        if (iequals(name, "X-Forwarded-For")) {
            anyForwardedFor = true;
            lastForwardedFor = value;
        } else if (iequals(name, "Forwarded")) {
            lastForwarded = value;
        }
    }
    // X-Forwarded-For is a plain list of addresses, with no quoted strings: its last entry is
    // what follows the last comma, the address a proxy added after whatever the client sent,
    // however that text is made up (a quote in it must not hide the proxy's entry).
    if (anyForwardedFor) return parseEntry(lastForwardedFor.substr(lastForwardedFor.rfind(',') + 1));
    if (lastForwarded.empty()) return std::nullopt;
    const auto forValue = forwardedParameter(lastForwarded.substr(lastItemStart(lastForwarded, ',')), "for");
    if (!forValue) return std::nullopt;
    return parseEntry(*forValue);
}

bool isLoopback(const ip::address& address) noexcept {
    // The is_v6 test must come first, as to_v6 throws for an IPv4 address and this function is
    // noexcept. The mapped form is turned back into IPv4 because the IPv6 test knows only ::1.
    return address.is_loopback() || (address.is_v6() && address.to_v6().is_v4_mapped() &&
                                     ip::make_address_v4(ip::v4_mapped, address.to_v6()).is_loopback());
}

ClientAddress requestClient(const ip::address& peer, const Request& request) {
    if (isLoopback(peer)) {
        // When the headers yield no address, the loopback peer itself is the client, so all such
        // requests share one key.
        if (const auto forwarded = forwardedFor(request)) return clientAddressOf(*forwarded);
    }
    return clientAddressOf(peer);
}

}  // namespace lumara
