// The user store: every account in memory for the life of the process, behind one
// reader/writer lock. Records are immutable once stored and shared by pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "accounts/registration_shares.h"
#include "base/text.h"
#include "clients/client_address.h"

namespace lumara {

struct User {
    std::int64_t ID = 0;
    std::string Username;
    std::string Password;  ///< Argon2id hash string with its salt and cost; never the password
    std::string Email;
    std::string FullName;
};

/// Memory a registered account takes beyond its text, charged to every registration so that
/// the budget also bounds a flood of tiny ones (1-byte fields would otherwise cost little more
/// than the hash). Measured with mallinfo2 (BM_AccountFootprint in bench/accounts_bench.cpp):
/// the record and its shared pointer's control block in one allocation (160 bytes), the table's
/// node (64) and its share of the bucket array (8 to 16), and for each of the five strings
/// longer than 15 bytes the allocator's header and rounding and the string's spare capacity
/// (at most 32 each, for 16 bytes); from 190 to at most 366 bytes beyond the text, whatever
/// the fields' lengths. Its client's and its network's entries in the share tables take at most
/// 64 bytes each (a node of 40 bytes rounded by the allocator, and a bucket). A little above
/// the most, so that no account costs more than it is charged.
inline constexpr std::size_t kAccountRecordOverhead = 512;

/// What a registration is charged against the budget: its text and kAccountRecordOverhead.
[[nodiscard]] constexpr std::size_t registrationCost(std::string_view username, std::string_view email,
                                                     std::string_view fullName, std::size_t hashSize) noexcept {
    return 2 * username.size() + email.size() + fullName.size() + hashSize + kAccountRecordOverhead;
}

struct UserStore {
    std::unordered_map<std::string, std::shared_ptr<const User>, StringHash, std::equal_to<>> users;
    /// Guards users, lastID and shares; no other lock is taken under it.
    mutable std::shared_mutex usersMux;
    std::int64_t lastID = 0;
    /// What the accounts registered so far are charged (registrationCost), in all and by client
    /// and network, never more than the budget or the shares allow. The seed accounts (addUser)
    /// are not counted.
    RegistrationShares shares;
    /// Registrations refused for memory, logged at most once a minute.
    RefusalReport refusals;
};

/// Adds bvrelnik (DEMO_PASSWORD_1) and then azalovic (DEMO_PASSWORD_2), each only when its
/// variable is set and non-empty. False if hashing failed (start-up treats it as fatal).
[[nodiscard]] bool addSeedAccounts(UserStore& store);

/// Hashes the password, then stores a new record under `username`, replacing any there.
/// False, with nothing stored, if hashing failed.
[[nodiscard]] bool addUser(UserStore& store, std::string_view username, std::string_view password,
                           std::string_view email, std::string_view fullName);

enum class AddResult { added, alreadyPresent, overBudget, hashingFailed };

/// As addUser, but the presence test and the insertion share one hold of the write lock, and
/// an existing name is left alone without using up an identifier. After that test, under the
/// same hold, an account whose registrationCost does not fit the budget or the share of
/// `client` or of its network (shareRefusal) is refused (overBudget), also with nothing stored
/// and no identifier used, and the refusal is counted for the log. A name already present, or
/// an account whose text alone no longer fits, is refused before its password is hashed.
[[nodiscard]] AddResult addUserIfAbsent(UserStore& store, std::string_view username, std::string_view password,
                                        std::string_view email, std::string_view fullName,
                                        const ClientAddress& client = {});

/// The record stored under exactly `username`, or null.
[[nodiscard]] std::shared_ptr<const User> findUser(const UserStore& store, std::string_view username);

/// Whether `password` is the user's password (constant-time comparison).
[[nodiscard]] bool verifyPassword(const User& user, std::string_view password);

/// Verifies against a fixed dummy hash and discards the result: a login for a name that does
/// not exist costs as much as a wrong password, so timing does not tell which names exist.
void verifyAgainstDummy(std::string_view password);

}  // namespace lumara
