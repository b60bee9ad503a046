// The in-memory user store: seeding, registration, lookup and password checks.
#include "accounts/user_store.h"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "accounts/password.h"
#include "base/log.h"

namespace lumara {

namespace {

// Everything about a new record except its identifier, built (and hashed) before the lock is
// taken so that the write lock is held only for the table operation.
std::shared_ptr<User> newRecord(std::string_view username, std::string_view password, std::string_view email,
                                std::string_view fullName) {
    auto hash = hashPassword(password);
    if (!hash) return nullptr;
    auto user = std::make_shared<User>();
    user->Username = username;
    user->Password = std::move(*hash);
    user->Email = email;
    user->FullName = fullName;
    return user;
}

// A refusal for memory, counted, and logged when a line is due. Called without usersMux held.
AddResult refusedForMemory(UserStore& store, ShareRefusal why, const ClientAddress& client) {
    std::size_t accounts = 0;
    std::size_t used = 0;
    std::size_t budget = 0;
    {
        std::shared_lock lock(store.usersMux);
        accounts = store.users.size();
        used = store.shares.used;
        budget = store.shares.budget;
    }
    const auto line = store.refusals.refused(why, client, accounts, used, budget, std::chrono::steady_clock::now());
    if (line) logLine(*line);
    return AddResult::overBudget;
}

struct SeedAccount {
    std::string_view username, fullName, email;
    const char* passwordVariable;
};

constexpr SeedAccount kSeedAccounts[] = {
    {"bvrelnik", "Bor Vrelnik", "bor.vrelnik@lumara.si", "DEMO_PASSWORD_1"},
    {"azalovic", "Ana Zalovi\u010d", "ana.zalovic@lumara.si", "DEMO_PASSWORD_2"},
};

}  // namespace

bool addSeedAccounts(UserStore& store) {
    for (const auto& seed : kSeedAccounts) {
        const char* password = std::getenv(seed.passwordVariable);
        if (password == nullptr || *password == '\0') continue;
        if (!addUser(store, seed.username, password, seed.email, seed.fullName)) return false;
    }
    return true;
}

bool addUser(UserStore& store, std::string_view username, std::string_view password, std::string_view email,
             std::string_view fullName) {
    auto user = newRecord(username, password, email, fullName);
    if (!user) return false;
    std::string key(username);
    std::unique_lock lock(store.usersMux);
    user->ID = ++store.lastID;
    store.users.insert_or_assign(std::move(key), std::move(user));
    return true;
}

AddResult addUserIfAbsent(UserStore& store, std::string_view username, std::string_view password,
                          std::string_view email, std::string_view fullName, const ClientAddress& client) {
    // Names are never removed and the charges only grow, so a name present now, or an account
    // that does not fit even before its hash is counted, is refused after hashing too: the
    // hash's processor time is spared.
    std::optional<ShareRefusal> refusal;
    {
        std::shared_lock lock(store.usersMux);
        if (store.users.contains(username)) return AddResult::alreadyPresent;
        refusal = shareRefusal(store.shares, client, registrationCost(username, email, fullName, 0));
    }
    if (refusal) return refusedForMemory(store, *refusal, client);
    auto user = newRecord(username, password, email, fullName);
    if (!user) return AddResult::hashingFailed;
    const std::size_t cost = registrationCost(username, email, fullName, user->Password.size());
    std::string key(username);
    {
        std::unique_lock lock(store.usersMux);
        if (store.users.contains(username)) return AddResult::alreadyPresent;
        refusal = shareRefusal(store.shares, client, cost);
        if (!refusal) {
            user->ID = ++store.lastID;
            store.users.emplace(std::move(key), std::move(user));
            chargeRegistration(store.shares, client, cost);
            return AddResult::added;
        }
    }
    return refusedForMemory(store, *refusal, client);
}

std::shared_ptr<const User> findUser(const UserStore& store, std::string_view username) {
    std::shared_lock lock(store.usersMux);
    const auto it = store.users.find(username);
    return it == store.users.end() ? nullptr : it->second;
}

bool verifyPassword(const User& user, std::string_view password) { return verifyHash(user.Password, password); }

void verifyAgainstDummy(std::string_view password) {
    // Made once, at the cost of every real hash; a failed hash leaves nothing to verify against.
    static const std::optional<std::string> kDummyHash = hashPassword("lumara: no such account");
    if (!kDummyHash) return;
    [[maybe_unused]] const bool matched = verifyHash(*kDummyHash, password);
}

}  // namespace lumara
