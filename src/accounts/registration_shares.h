// The registration budget shared out by client and by network, so that no one client and no one
// network can take the memory that every other client's registrations need, and the report of
// registrations refused for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "clients/client_address.h"

namespace lumara {

/// Bytes of memory that the accounts registered at run time may take together, shared out by
/// client and network (below). A registration is charged its username (twice: the table's key
/// and the record's field), e-mail, full name and password hash, plus kAccountRecordOverhead
/// (user_store.h). An ordinary registration is charged some 600 to 700 bytes, so this holds
/// about 100,000 of them, more than a demonstration bank meets; a form filling the 64 KiB body
/// limit is charged about 64 KiB, so about 1,000 of those fit, after which the process stops
/// growing. 64 MiB beside the server's few MiB at rest and the 19 MiB each hashing worker takes
/// keeps the whole process within a small machine's memory (a 512 MiB host keeps room to spare
/// on two or four processors).
inline constexpr std::size_t kRegistrationBudget = 64 * 1024 * 1024;

/// A client (IPv4 address, IPv6 /64) may hold at most a 256th of what the other clients'
/// registrations leave of the budget, and a network (IPv4 /24, IPv6 /48) a 64th of what the
/// other networks leave. On an empty budget a client may take 256 KiB (four registrations at the
/// body limit, some 400 ordinary ones) and a network 1 MiB (16, or some 1,600). Each network
/// that takes all it may leaves the next one a 64th less: 146 such networks leave a tenth of
/// the budget, 293 a hundredth. So filling the budget takes hundreds of networks, and until
/// then a network never met before has room for some 160 ordinary registrations or more.
inline constexpr std::size_t kClientShareDivisor = 256;
inline constexpr std::size_t kNetworkShareDivisor = 64;

/// Why a registration was refused for memory.
enum class ShareRefusal { clientShare, networkShare, budget };

/// What the registered accounts are charged, in all, by client and by network.
struct RegistrationShares {
    std::size_t budget = kRegistrationBudget;
    std::size_t used = 0;
    std::size_t clientDivisor = kClientShareDivisor;
    std::size_t networkDivisor = kNetworkShareDivisor;
    std::unordered_map<ClientAddress, std::size_t, ClientAddressHash> byClient;
    std::unordered_map<ClientAddress, std::size_t, ClientAddressHash> byNetwork;
};

/// Why a registration of `cost` bytes from `client` does not fit, or nothing when it does: past
/// the whole budget, past the network's share (a networkDivisor-th of what the other networks
/// leave), or past the client's (a clientDivisor-th of what the other clients leave).
[[nodiscard]] std::optional<ShareRefusal> shareRefusal(const RegistrationShares& shares, const ClientAddress& client,
                                                       std::size_t cost);

/// Charges a registration of `cost` bytes from `client`; shareRefusal must have let it in.
void chargeRegistration(RegistrationShares& shares, const ClientAddress& client, std::size_t cost);

/// Registrations refused for memory, counted by reason, and logged as one line at most once a
/// minute: "Warning: registrations refused: …" with the counts since the line before, the
/// client and network of the latest, the accounts and the bytes they are charged.
class RefusalReport {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kInterval = std::chrono::minutes(1);

    /// Counts a refusal; returns the line to log when one is due (none written in the last
    /// kInterval), with the counts since the last line, which start again from zero.
    [[nodiscard]] std::optional<std::string> refused(ShareRefusal why, const ClientAddress& client,
                                                     std::size_t accounts, std::size_t used, std::size_t budget,
                                                     Clock::time_point now);

private:
    std::mutex mutex_;  ///< guards everything below; never held with another lock
    std::uint64_t counts_[3] = {0, 0, 0};
    std::optional<Clock::time_point> lastLine_;
};

}  // namespace lumara
