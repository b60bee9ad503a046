// Registration memory by client and network, and the refusals' log line.
#include "accounts/registration_shares.h"

#include <utility>

namespace lumara {

namespace {

// A key with no entry counts as holding 0; the lookup adds none, so refused clients do not grow
// the table.
std::size_t heldBy(const std::unordered_map<ClientAddress, std::size_t, ClientAddressHash>& table,
                   const ClientAddress& key) {
    const auto it = table.find(key);
    return it == table.end() ? 0 : it->second;
}

/// Whether one holding `held` may take `cost` more when the others hold `used - held` of
/// `budget` and one may hold a `divisor`-th of what the others leave.
bool withinShare(std::size_t held, std::size_t cost, std::size_t used, std::size_t budget, std::size_t divisor) {
    // The unsigned subtractions need held <= used <= budget, or they wrap to huge values. With a
    // 64 MiB budget and divisor 64, a newcomer may hold 1 MiB; once others hold 1 MiB, 63 MiB / 64
    // = 1008 KiB.
    const std::size_t leftByOthers = budget - (used - held);
    return held + cost <= leftByOthers / divisor;
}

}  // namespace

std::optional<ShareRefusal> shareRefusal(const RegistrationShares& shares, const ClientAddress& client,
                                         std::size_t cost) {
    // Testing cost first keeps budget - cost from wrapping. Passing also proves used <= budget,
    // which withinShare relies on.
    if (cost > shares.budget || shares.used > shares.budget - cost) return ShareRefusal::budget;
    const std::size_t network = heldBy(shares.byNetwork, networkOf(client));
    // The network is tested first, so a registration over both shares is reported as networkShare.
    if (!withinShare(network, cost, shares.used, shares.budget, shares.networkDivisor))
        return ShareRefusal::networkShare;
    if (!withinShare(heldBy(shares.byClient, client), cost, shares.used, shares.budget, shares.clientDivisor))
        return ShareRefusal::clientShare;
    return std::nullopt;
}

// The caller keeps usersMux exclusively locked from shareRefusal to here, or two registrations
// could both fit the same room. Adding one cost to all three totals keeps each holder's charge
// within used.
void chargeRegistration(RegistrationShares& shares, const ClientAddress& client, std::size_t cost) {
    shares.used += cost;
    shares.byClient[client] += cost;
    shares.byNetwork[networkOf(client)] += cost;
}

std::optional<std::string> RefusalReport::refused(ShareRefusal why, const ClientAddress& client, std::size_t accounts,
                                                  std::size_t used, std::size_t budget, Clock::time_point now) {
    const std::scoped_lock lock(mutex_);
    ++counts_[static_cast<int>(why)];
    // A refusal inside the interval stays counted for a later line: refusals at 0, 20 and 70
    // seconds give lines reporting 1 and then 2.
    if (lastLine_ && now - *lastLine_ < kInterval) return std::nullopt;
    lastLine_ = now;
    const std::uint64_t clientShare = std::exchange(counts_[static_cast<int>(ShareRefusal::clientShare)], 0);
    const std::uint64_t networkShare = std::exchange(counts_[static_cast<int>(ShareRefusal::networkShare)], 0);
    const std::uint64_t overBudget = std::exchange(counts_[static_cast<int>(ShareRefusal::budget)], 0);
    return "Warning: registrations refused: " + std::to_string(clientShare + networkShare + overBudget) + " (" +
           std::to_string(clientShare) + " over a client's share, " + std::to_string(networkShare) +
           " over a network's share, " + std::to_string(overBudget) + " over the budget), the latest from " +
           clientText(client) + " in " + networkText(client) + "; " + std::to_string(accounts) +
           " accounts, registrations hold " + std::to_string(used) + " of " + std::to_string(budget) + " bytes";
}

}  // namespace lumara
