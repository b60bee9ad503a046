// Client addresses: IPv4 whole and IPv6 by /64, their networks (IPv4 /24, IPv6 /48), and the
// forwarding headers believed only from a loopback peer, their last entry the client.
#include "clients/client_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clients/forwarded.h"
#include "server/io/peer_address.h"

namespace lumara {
namespace {

namespace ip = boost::asio::ip;

// Checks how an IP address is reduced to the client it counts as, how clients are grouped into
// networks, and which client a request is attributed to. Most tests go through this helper, which
// reads the text with Asio and reduces the result, so both sides of a comparison are reduced
// alike. The last test fills a request by hand and lets requestClient choose between the peer and
// the forwarding headers.
ClientAddress of(const std::string& address) { return clientAddressOf(ip::make_address(address)); }

TEST(ClientAddressTest, IPv4IsWholeAndIPv6IsItsSlash64) {
    struct Case {
        std::string a, b;
        bool same;
    };
    // A /64 covers the first four groups of an IPv6 address, so a change in the fifth keeps the
    // client and a change in the fourth makes another one. That also makes ::1 and ::2 the same
    // client. IPv4 addresses mapped into IPv6 must be unmapped first, or they would all share one
    // /64.
    const Case cases[] = {
        {"192.0.2.1", "192.0.2.1", true},
        {"192.0.2.1", "192.0.2.2", false},
        {"192.0.2.1", "::ffff:192.0.2.1", true},  // an IPv4 client of a dual-stack socket
        {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::1", "::2", true},
        {"127.0.0.2", "127.0.0.3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " " + c.b);
        EXPECT_EQ(of(c.a) == of(c.b), c.same);
        // Equal keys must hash alike for a hash table to find them. Different clients may still
        // collide, so nothing is asked of their hashes.
        if (c.same) {
            EXPECT_EQ(ClientAddressHash{}(of(c.a)), ClientAddressHash{}(of(c.b)));
        }
    }
}

TEST(ClientAddressTest, NetworksAreTheIPv4Slash24AndTheIPv6Slash48) {
    struct Case {
        std::string address, client, network;
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7", "192.0.2.0/24"},
        {"::ffff:192.0.2.7", "192.0.2.7", "192.0.2.0/24"},
        {"127.0.1.99", "127.0.1.99", "127.0.1.0/24"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "2001:db8:1::/48"},
        {"2001:db8:ffff:ffff::1", "2001:db8:ffff:ffff::/64", "2001:db8:ffff::/48"},
        {"::1", "::/64", "::/48"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(clientText(of(c.address)), c.client);
        EXPECT_EQ(networkText(of(c.address)), c.network);
        // A network is itself a ClientAddress, and taking the network of it again must change
        // nothing.
        EXPECT_EQ(networkOf(networkOf(of(c.address))), networkOf(of(c.address)));
    }
    EXPECT_EQ(networkOf(of("192.0.2.7")), networkOf(of("192.0.2.200")));
    EXPECT_NE(networkOf(of("192.0.2.7")), networkOf(of("192.0.3.7")));
    // The fourth group, 2 against ffff, lies beyond the 48 bits kept; the next check changes the
    // third group, which lies within them.
    EXPECT_EQ(networkOf(of("2001:db8:1:2::1")), networkOf(of("2001:db8:1:ffff::1")));
    EXPECT_NE(networkOf(of("2001:db8:1:2::1")), networkOf(of("2001:db8:2:2::1")));
    // An IPv4 network is never an IPv6 one.
    EXPECT_NE(networkOf(of("0.0.0.1")), networkOf(of("::1")));
}

// An address written as text (a forwarding header's entry) is the client that Asio's reading of
// the same text gives, or no client where Asio reads no address.
TEST(ClientAddressTest, AddressTextsNameTheClientsAsioReadsInThem) {
    // The expected result is computed at run time because the reading of a zone such as %eth0 can
    // depend on the network interfaces of the machine. The rest are near misses: too few or too
    // many parts, values out of range, blanks, brackets and ports.
    const std::string_view texts[] = {
        "192.0.2.7",
        "::ffff:192.0.2.7",
        "2001:db8:1:2:3:4:5:6",
        "::1",
        "::",
        "fe80::1%eth0",
        "fe80::1%1",
        "2001:db8::1%zone",
        "ff02::1%lo",
        "192.0.2.7%eth0",
        "%eth0",
        "%",
        "",
        "unknown",
        "1.2.3",
        "1.2.3.4.5",
        "01.2.3.4",
        "256.1.1.1",
        "2001:db8::g",
        "1:2:3:4:5:6:7:8:9",
        " 192.0.2.7",
        "192.0.2.7 ",
        "[::1]",
        "1.2.3.4:80",
    };
    for (const std::string_view text : texts) {
        SCOPED_TRACE(text);
        boost::system::error_code ec;
        // This overload reports failure through ec instead of throwing. The address it returns
        // then is only a default one, so ec is tested before the address is used.
        const ip::address address = ip::make_address(text, ec);
        EXPECT_EQ(parseClientAddress(text), ec ? std::nullopt : std::optional(clientAddressOf(address)));
    }
    // Read up to a NUL byte, as Asio reads it.
    EXPECT_EQ(parseClientAddress(std::string_view("192.0.2.7\0::1", 13)), of("192.0.2.7"));
}

TEST(ClientAddressTest, LoopbackAddresses) {
    struct Case {
        std::string address;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},         {"127.255.0.9", true},  {"::1", true},  {"::ffff:127.0.0.1", true},
        {"::ffff:127.0.0.9", true},  {"0.0.0.0", false},     {"::", false},  {"192.0.2.1", false},
        {"::ffff:192.0.2.1", false}, {"2001:db8::1", false}, {"::2", false}, {"128.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // The check takes the full address rather than a ClientAddress: ::1 and ::2 become the
        // same client, yet only the first is loopback.
        EXPECT_EQ(isLoopback(ip::make_address(c.address)), c.loopback);
    }
}

TEST(ClientAddressTest, ForwardingHeadersNameTheClientOnlyFromALoopbackPeer) {
    struct Case {
        std::string label, peer;
        // A vector of pairs keeps repeated fields and their order, both of which decide which
        // entry comes last.
        std::vector<std::pair<std::string_view, std::string_view>> headers;
        std::string client;
    };
    const Case cases[] = {
        {"no headers", "127.0.0.1", {}, "127.0.0.1"},
        {"the one entry", "127.0.0.1", {{"X-Forwarded-For", "192.0.2.7"}}, "192.0.2.7"},
        {"the last entry is the proxy's own",
         "127.0.0.1",
         {{"X-Forwarded-For", "203.0.113.9, 192.0.2.7"}},
         "192.0.2.7"},
        {"the last field's last entry",
         "127.0.0.1",
         {{"X-Forwarded-For", "203.0.113.9"}, {"x-forwarded-for", "198.51.100.1 ,192.0.2.7 "}},
         "192.0.2.7"},
        {"IPv6, bracketed, with a port", "::1", {{"X-Forwarded-For", "[2001:db8::5]:4711"}}, "2001:db8::5"},
        {"IPv4 with a port", "::1", {{"X-Forwarded-For", "192.0.2.7:4711"}}, "192.0.2.7"},
        {"bare IPv6", "::1", {{"X-Forwarded-For", "2001:db8::5"}}, "2001:db8::5"},
        {"a mapped loopback peer", "::ffff:127.0.0.1", {{"X-Forwarded-For", "192.0.2.7"}}, "192.0.2.7"},
        {"another loopback address", "127.0.0.9", {{"X-Forwarded-For", "192.0.2.7"}}, "192.0.2.7"},
        {"not from loopback: ignored", "192.0.2.50", {{"X-Forwarded-For", "192.0.2.7"}}, "192.0.2.50"},
        // What a client sends before the proxy's entry may hold a quote: X-Forwarded-For has no
        // quoted strings, so it cannot swallow the comma the proxy wrote.
        {"a quote in the client's part", "127.0.0.1", {{"X-Forwarded-For", "203.0.113.7:\", 192.0.2.7"}}, "192.0.2.7"},
        {"a quote after a bracketed address",
         "127.0.0.1",
         {{"X-Forwarded-For", "[203.0.113.7]:\", 192.0.2.7"}},
         "192.0.2.7"},
        {"an opened quote alone", "127.0.0.1", {{"X-Forwarded-For", "\"203.0.113.7, 192.0.2.7"}}, "192.0.2.7"},
        {"a port that is none", "127.0.0.1", {{"X-Forwarded-For", "192.0.2.7:\""}}, "127.0.0.1"},
        {"an empty port", "127.0.0.1", {{"X-Forwarded-For", "192.0.2.7:"}}, "127.0.0.1"},
        {"a port out of range", "127.0.0.1", {{"X-Forwarded-For", "192.0.2.7:65536"}}, "127.0.0.1"},
        {"text after a bracketed address", "127.0.0.1", {{"X-Forwarded-For", "[2001:db8::5]:80x"}}, "127.0.0.1"},
        {"no address: the peer", "127.0.0.1", {{"X-Forwarded-For", "192.0.2.7, unknown"}}, "127.0.0.1"},
        {"empty: the peer", "127.0.0.1", {{"X-Forwarded-For", ""}}, "127.0.0.1"},
        {"Forwarded", "127.0.0.1", {{"Forwarded", "for=192.0.2.7;proto=https"}}, "192.0.2.7"},
        {"Forwarded, the last element",
         "127.0.0.1",
         {{"Forwarded", "for=203.0.113.9, for=\"[2001:db8::5]:80\";proto=https"}},
         "2001:db8::5"},
        {"Forwarded, quoted commas", "127.0.0.1", {{"Forwarded", "for=\"a,b\", For=192.0.2.7"}}, "192.0.2.7"},
        {"Forwarded, an obfuscated port", "127.0.0.1", {{"Forwarded", "for=\"192.0.2.7:_p-1\""}}, "192.0.2.7"},
        {"Forwarded, a port that is none", "127.0.0.1", {{"Forwarded", "for=\"[2001:db8::5]:8x\""}}, "127.0.0.1"},
        {"Forwarded without for", "127.0.0.1", {{"Forwarded", "proto=https"}}, "127.0.0.1"},
        {"Forwarded, obfuscated", "127.0.0.1", {{"Forwarded", "for=_hidden"}}, "127.0.0.1"},
        {"X-Forwarded-For before Forwarded",
         "127.0.0.1",
         {{"Forwarded", "for=198.51.100.1"}, {"X-Forwarded-For", "192.0.2.7"}},
         "192.0.2.7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Request request;
        request.peer = of(c.peer);
        // Worked out from the full address, since request.peer has already lost the lower half of
        // an IPv6 address. This flag must match the peer, as it decides whether the headers count.
        request.fromLoopback = isLoopback(ip::make_address(c.peer));
        for (const auto& header : c.headers) request.headers.push_back(header);
        // The expected text is reduced by the same helper, so an IPv6 client is compared by its
        // /64.
        EXPECT_EQ(requestClient(request), of(c.client));
    }
}

}  // namespace
}  // namespace lumara
