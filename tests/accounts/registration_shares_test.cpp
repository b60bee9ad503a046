// The registration budget shared out by client and network: what one client, one network and
// everyone may hold, shares that shrink as the others fill the budget, and the refusals' line.
#include "accounts/registration_shares.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "server/io/peer_address.h"

namespace lumara {
namespace {

ClientAddress of(const std::string& address) { return clientAddressOf(boost::asio::ip::make_address(address)); }

/// Registrations of `cost` bytes, each from `from`, while they fit; how many did.
int fillFrom(RegistrationShares& shares, const ClientAddress& from, std::size_t cost) {
    int added = 0;
    while (!shareRefusal(shares, from, cost)) {
        chargeRegistration(shares, from, cost);
        ++added;
    }
    return added;
}

TEST(RegistrationSharesTest, AClientAndANetworkHoldNoMoreThanTheirShares) {
    RegistrationShares shares;
    shares.budget = 256'000;
    struct Step {
        std::string from;
        std::size_t cost;
        std::optional<ShareRefusal> expected;
    };
    // On an empty budget a client may hold 1,000 bytes (a 256th), a network 4,000 (a 64th); a
    // share is of what the others leave, so it shrinks a little as they take theirs.
    const Step steps[] = {
        {"192.0.2.1", 1000, std::nullopt},
        {"192.0.2.1", 1, ShareRefusal::clientShare},
        {"192.0.2.2", 900, std::nullopt},
        {"192.0.2.3", 900, std::nullopt},
        {"192.0.2.4", 900, std::nullopt},
        {"192.0.2.5", 400, ShareRefusal::networkShare},  // 192.0.2.0/24 holds 3,700
        {"192.0.3.1", 900, std::nullopt},                // another network
        {"2001:db8:1:1::1", 900, std::nullopt},
        {"2001:db8:1:1:ffff::1", 100, ShareRefusal::clientShare},  // the same /64
        {"2001:db8:1:2::1", 900, std::nullopt},
        {"2001:db8:1:3::1", 900, std::nullopt},
        {"2001:db8:1:4::1", 900, std::nullopt},
        {"2001:db8:1:5::1", 900, ShareRefusal::networkShare},  // 2001:db8:1::/48 holds 3,600
        {"2001:db8:2:4::1", 900, std::nullopt},
        {"198.51.100.1", 300'000, ShareRefusal::budget},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.from + " " + std::to_string(step.cost));
        const auto refusal = shareRefusal(shares, of(step.from), step.cost);
        EXPECT_EQ(refusal, step.expected);
        if (!refusal) chargeRegistration(shares, of(step.from), step.cost);
    }
    EXPECT_EQ(shares.used, 9100u);
    EXPECT_EQ(shares.byNetwork.at(networkOf(of("192.0.2.77"))), 3700u);
    EXPECT_EQ(shares.byClient.at(of("2001:db8:1:1:abcd::1")), 900u);
}

TEST(RegistrationSharesTest, SharesShrinkAsTheOtherNetworksFillTheBudget) {
    // Each network takes all it may, one after another: each takes less than the one before,
    // and the budget is not full after a hundred networks.
    RegistrationShares shares;
    shares.budget = 1'000'000;
    constexpr std::size_t kCost = 100;
    std::vector<int> taken;
    for (int network = 0; network < 100; ++network) {
        int added = 0;
        for (int host = 1; host < 255; ++host)
            added += fillFrom(shares, of("10.0." + std::to_string(network) + "." + std::to_string(host)), kCost);
        taken.push_back(added);
    }
    EXPECT_EQ(taken.front(), 156);  // a 64th of 1,000,000 in steps of 100
    for (std::size_t i = 1; i < taken.size(); ++i) EXPECT_LE(taken[i], taken[i - 1]);
    EXPECT_LT(taken.back(), taken.front() * 3 / 4);
    EXPECT_GT(shares.budget - shares.used, shares.budget / 5);
    // A network never met before still has room.
    EXPECT_EQ(shareRefusal(shares, of("203.0.113.1"), kCost), std::nullopt);
}

TEST(RegistrationSharesTest, OneClientMayTakeTheWholeBudgetWhenItsSharesAreWhole) {
    RegistrationShares shares;
    shares.budget = 1000;
    shares.clientDivisor = shares.networkDivisor = 1;
    EXPECT_EQ(fillFrom(shares, of("192.0.2.1"), 100), 10);
    EXPECT_EQ(shareRefusal(shares, of("198.51.100.1"), 1), ShareRefusal::budget);
}

TEST(RegistrationSharesTest, RefusalsAreLoggedAtMostOnceAMinuteWithTheirCounts) {
    RefusalReport report;
    const RefusalReport::Clock::time_point start{};
    const ClientAddress client = of("192.0.2.7");
    const auto first = report.refused(ShareRefusal::networkShare, client, 12, 4000, 64000, start);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first,
              "Warning: registrations refused: 1 (0 over a client's share, 1 over a network's share, 0 over the "
              "budget), the latest from 192.0.2.7 in 192.0.2.0/24; 12 accounts, registrations hold 4000 of 64000 "
              "bytes");
    using std::chrono::seconds;
    EXPECT_FALSE(report.refused(ShareRefusal::clientShare, client, 12, 4000, 64000, start + seconds(1)));
    EXPECT_FALSE(report.refused(ShareRefusal::budget, client, 12, 4000, 64000, start + seconds(59)));
    const auto next =
        report.refused(ShareRefusal::clientShare, of("2001:db8:1:2::9"), 13, 5000, 64000, start + seconds(60));
    ASSERT_TRUE(next);
    EXPECT_EQ(*next,
              "Warning: registrations refused: 3 (2 over a client's share, 0 over a network's share, 1 over the "
              "budget), the latest from 2001:db8:1:2::/64 in 2001:db8:1::/48; 13 accounts, registrations hold 5000 "
              "of 64000 bytes");
}

}  // namespace
}  // namespace lumara
