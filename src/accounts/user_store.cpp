// The in-memory user store: seeding, registration, lookup and password checks.
#include "accounts/user_store.h"

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "accounts/password.h"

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

// Whether `cost` more bytes keep the registered accounts within their budget. The caller holds
// usersMux, shared for a look ahead, exclusively for the decision.
bool withinBudget(const UserStore& store, std::size_t cost) {
    return cost <= store.registrationBudget && store.registrationBytes <= store.registrationBudget - cost;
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
                          std::string_view email, std::string_view fullName) {
    // Names are never removed and the charge only grows, so a name present now, or an account
    // that does not fit even before its hash is counted, is refused after hashing too: the
    // hash's processor time is spared.
    {
        std::shared_lock lock(store.usersMux);
        if (store.users.contains(username)) return AddResult::alreadyPresent;
        if (!withinBudget(store, registrationCost(username, email, fullName, 0))) return AddResult::overBudget;
    }
    auto user = newRecord(username, password, email, fullName);
    if (!user) return AddResult::hashingFailed;
    const std::size_t cost = registrationCost(username, email, fullName, user->Password.size());
    std::string key(username);
    std::unique_lock lock(store.usersMux);
    if (store.users.contains(username)) return AddResult::alreadyPresent;
    if (!withinBudget(store, cost)) return AddResult::overBudget;
    user->ID = ++store.lastID;
    store.users.emplace(std::move(key), std::move(user));
    store.registrationBytes += cost;
    return AddResult::added;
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
