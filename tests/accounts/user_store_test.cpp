/*
 * Checks the in-memory account store: exact lookup by name, adding with and without replacement,
 * seeding from environment variables, password hashing, and the memory budget that registrations
 * are charged against. Two entry points are contrasted throughout: addUserIfAbsent refuses a taken
 * name and is held to the budget, while addUser replaces the record and is not charged. Most
 * checks tie three things together, the records in users, the counter lastID and the charge in
 * shares.used, because a refused registration must leave them as they were. Two tests release
 * threads together from a latch and join them before looking at the store.
 */
#include "accounts/user_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/password.h"

namespace lumara {
namespace {

// The identifier of the record stored under `username`; nothing when there is none.
std::optional<std::int64_t> storedID(const UserStore& store, std::string_view username) {
    const auto user = findUser(store, username);
    if (!user) return std::nullopt;
    return user->ID;
}

// Sets the seed variables for one test and puts back whatever the process had before.
class UserStoreTest : public testing::Test {
protected:
    // The position in this array is the index used by saved and setSeedPassword: 0 belongs to
    // bvrelnik, 1 to azalovic.
    static constexpr const char* kVariables[] = {"DEMO_PASSWORD_1", "DEMO_PASSWORD_2"};

    // Saves without clearing, so a test that depends on the seed variables has to set or unset
    // both itself. A variable that was not set leaves its entry empty, which differs from one set
    // to an empty string.
    void SetUp() override {
        for (std::size_t i = 0; i < 2; ++i)
            if (const char* value = std::getenv(kVariables[i])) saved[i] = value;
    }
    // Restoring an empty entry unsets the variable, so a test cannot leave behind one that the
    // process did not have before.
    void TearDown() override {
        for (std::size_t i = 0; i < 2; ++i) setSeedPassword(i, saved[i]);
    }

    // The environment belongs to the whole process, so this is called only from the test's own
    // thread, with no workers running.
    static void setSeedPassword(std::size_t i, const std::optional<std::string>& value) {
        if (value) setenv(kVariables[i], value->c_str(), 1);
        else unsetenv(kVariables[i]);
    }

    std::optional<std::string> saved[2];
    // GoogleTest builds a new fixture object for each test, so identifiers start at 1 again in
    // every one.
    UserStore store;
};

// Runs the seeding with different variables present. An account without a password is skipped and
// leaves no gap: with only the second password set, azalovic gets 1 and the next registration gets
// 2.
TEST_F(UserStoreTest, SeedAccountsTakeIdentifiersInOrderOfCreation) {
    struct Case {
        const char* name;
        std::optional<std::string> password1, password2;
        std::int64_t bvrelnikID, azalovicID;  ///< 0: not created
        // Also fixes how many seed accounts are expected: identifiers start at 1 without gaps, so
        // a value of 3 means two records are already there.
        std::int64_t firstRegisteredID;
    };
    const Case cases[] = {
        {"both set", "bor-geslo", "ana-geslo", 1, 2, 3},
        {"neither set", std::nullopt, std::nullopt, 0, 0, 1},
        {"only the second set", std::nullopt, "ana-geslo", 0, 1, 2},
        {"the first empty", "", std::nullopt, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setSeedPassword(0, c.password1);
        setSeedPassword(1, c.password2);
        // A store per case, since identifiers carried over from the previous case would shift the
        // expected ones.
        UserStore fresh;
        // Skipped accounts are no failure: seeding reports success even when it creates nothing.
        ASSERT_TRUE(addSeedAccounts(fresh));

        const auto bor = findUser(fresh, "bvrelnik");
        const auto ana = findUser(fresh, "azalovic");
        // A missing account is mapped to 0, which no record holds because numbering starts at 1;
        // one comparison then covers both presence and identifier.
        EXPECT_EQ(bor ? bor->ID : 0, c.bvrelnikID);
        EXPECT_EQ(ana ? ana->ID : 0, c.azalovicID);
        EXPECT_EQ(fresh.users.size(), static_cast<std::size_t>(c.firstRegisteredID - 1));
        EXPECT_EQ(addUserIfAbsent(fresh, "nova", "geslo", "nova@example.com", "Nova Stranka"), AddResult::added);
        EXPECT_EQ(storedID(fresh, "nova"), c.firstRegisteredID);
    }
}

TEST_F(UserStoreTest, SeedAccountRecords) {
    setSeedPassword(0, "bor-geslo");
    setSeedPassword(1, "ana-geslo");
    ASSERT_TRUE(addSeedAccounts(store));

    const auto bor = findUser(store, "bvrelnik");
    ASSERT_TRUE(bor);
    EXPECT_EQ(bor->Username, "bvrelnik");
    EXPECT_EQ(bor->FullName, "Bor Vrelnik");
    EXPECT_EQ(bor->Email, "bor.vrelnik@lumara.si");
    EXPECT_TRUE(verifyPassword(*bor, "bor-geslo"));
    // The other account's password must fail, which would show the two variables being swapped or
    // shared.
    EXPECT_FALSE(verifyPassword(*bor, "ana-geslo"));

    const auto ana = findUser(store, "azalovic");
    ASSERT_TRUE(ana);
    // The escapes are the two UTF-8 bytes of the last letter, so the check does not depend on the
    // source file's encoding.
    EXPECT_EQ(ana->FullName, "Ana Zalovi\xc4\x8d");
    EXPECT_EQ(ana->Email, "ana.zalovic@lumara.si");
    EXPECT_TRUE(verifyPassword(*ana, "ana-geslo"));
}

TEST_F(UserStoreTest, LookupsAreExact) {
    ASSERT_TRUE(addUser(store, "bvrelnik", "geslo", "bor.vrelnik@lumara.si", "Bor Vrelnik"));
    // Near misses in case, in surrounding spaces and in length by one character, plus the empty
    // name: no trimming, case folding or prefix match may find the record.
    const char* misses[] = {"BVRELNIK", "Bvrelnik", "bvrelnik ", " bvrelnik", "bvrelni", "bvrelnikk", ""};
    for (const char* name : misses) {
        SCOPED_TRACE(testing::PrintToString(name));
        EXPECT_EQ(findUser(store, name), nullptr);
    }
    const auto found = findUser(store, "bvrelnik");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ID, 1);
}

TEST_F(UserStoreTest, RefusedDuplicateUsesUpNoIdentifier) {
    ASSERT_EQ(addUserIfAbsent(store, "maja", "prvo", "maja@example.com", "Maja Prva"), AddResult::added);
    const auto first = findUser(store, "maja");
    ASSERT_TRUE(first);

    EXPECT_EQ(addUserIfAbsent(store, "maja", "drugo", "druga@example.com", "Maja Druga"), AddResult::alreadyPresent);
    // Compares the pointers, not the contents: a record rebuilt with equal fields would fail here
    // too.
    EXPECT_EQ(findUser(store, "maja"), first);  // the stored record is left alone
    EXPECT_TRUE(verifyPassword(*first, "prvo"));
    EXPECT_EQ(first->Email, "maja@example.com");

    // Differs from the stored name only in case, so it is a separate account. Its identifier 2
    // shows that the refusal in between took none. Empty e-mail and full name are accepted.
    ASSERT_EQ(addUserIfAbsent(store, "Maja", "tretje", "", ""), AddResult::added);
    EXPECT_EQ(storedID(store, "Maja"), 2);
}

TEST_F(UserStoreTest, AddUserReplacesARecordButNeverReusesItsIdentifier) {
    ASSERT_TRUE(addUser(store, "bvrelnik", "staro", "a@lumara.si", "Stari"));
    // Holding this result keeps the old record alive after the store has moved on to the new one;
    // the last checks read through it.
    const auto old = findUser(store, "bvrelnik");
    ASSERT_TRUE(old);
    ASSERT_TRUE(addUser(store, "bvrelnik", "novo", "b@lumara.si", "Novi"));
    const auto replaced = findUser(store, "bvrelnik");
    ASSERT_TRUE(replaced);
    // The counter moves on even though the store still holds one record, so here lastID and the
    // number of users part ways.
    EXPECT_EQ(replaced->ID, 2);
    EXPECT_EQ(replaced->FullName, "Novi");
    EXPECT_TRUE(verifyPassword(*replaced, "novo"));
    // A handler that found the old record before the replacement still reads it whole.
    EXPECT_EQ(old->ID, 1);
    EXPECT_EQ(old->FullName, "Stari");
}

TEST_F(UserStoreTest, StoredRecordHoldsTheHashNeverThePassword) {
    const std::string password = "zelo-skrivno-geslo";
    // The hex escape ends at the k because that is no hex digit; a letter from a to f there would
    // be read as part of the escape.
    ASSERT_TRUE(addUser(store, "tina", password, "tina@example.com", "Tina \xc5\xa0kof"));
    const auto user = findUser(store, "tina");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->Username, "tina");
    EXPECT_EQ(user->Email, "tina@example.com");
    EXPECT_EQ(user->FullName, "Tina \xc5\xa0kof");
    EXPECT_TRUE(user->Password.starts_with("$argon2id$")) << user->Password;
    // The encoded hash carries its own cost settings, m being memory in KiB and t the number of
    // passes. Changing the store's cost means changing this line as well.
    EXPECT_NE(user->Password.find("m=19456,t=2"), std::string::npos) << user->Password;
    EXPECT_EQ(user->Password.find(password), std::string::npos);
    EXPECT_TRUE(verifyPassword(*user, password));
    // One character short, then one trailing space too many: the password is neither cut nor
    // trimmed before it is compared.
    EXPECT_FALSE(verifyPassword(*user, "zelo-skrivno-gesl"));
    EXPECT_FALSE(verifyPassword(*user, password + " "));
}

TEST_F(UserStoreTest, LongPasswordsAreComparedInFull) {
    // Some hashes (bcrypt) read only the first 72 bytes; these two differ only after that.
    const std::string password(200, 'a');
    std::string other = password;
    // Index 150 is well past byte 72, so a hash that stopped there would accept the other password
    // and the 72-byte prefix below.
    other[150] = 'b';
    ASSERT_TRUE(addUser(store, "dolgo", password, "", ""));
    const auto user = findUser(store, "dolgo");
    ASSERT_TRUE(user);
    EXPECT_TRUE(verifyPassword(*user, password));
    EXPECT_FALSE(verifyPassword(*user, other));
    EXPECT_FALSE(verifyPassword(*user, password.substr(0, 72)));
}

// Sixteen threads race for one shared name and then each adds a name of its own. The second call
// shows that losing the race for a name does not hinder a different registration.
TEST_F(UserStoreTest, ConcurrentRegistrationsOfOneNameAddExactlyOne) {
    constexpr int kThreads = 16;
    std::latch start(kThreads);
    // Each thread writes only its own element, so the vectors need no lock. They and the latch are
    // declared before the workers, so they outlive the threads.
    std::vector<AddResult> shared(kThreads), own(kThreads);
    std::vector<std::jthread> workers;
    for (int i = 0; i < kThreads; ++i)
        workers.emplace_back([&, i] {
            const std::string n = std::to_string(i);
            // Holds each thread until all sixteen have arrived, so that the calls overlap as much
            // as possible.
            start.arrive_and_wait();
            shared[i] = addUserIfAbsent(store, "skupno", "geslo" + n, "s" + n + "@example.com", "Skupni " + n);
            own[i] = addUserIfAbsent(store, "lastno" + n, "geslo" + n, "", "");
        });
    // Destroying a jthread waits for it to end; the results and the store may be read without
    // locking only after this.
    workers.clear();  // joins

    EXPECT_EQ(std::count(shared.begin(), shared.end(), AddResult::added), 1);
    EXPECT_EQ(std::count(shared.begin(), shared.end(), AddResult::alreadyPresent), kThreads - 1);
    EXPECT_EQ(std::count(own.begin(), own.end(), AddResult::added), kThreads);

    // The winner's record is whole: its password and e-mail belong together.
    const auto winner = findUser(store, "skupno");
    ASSERT_TRUE(winner);
    const std::string n = winner->FullName.substr(winner->FullName.find(' ') + 1);
    EXPECT_EQ(winner->Email, "s" + n + "@example.com");
    EXPECT_TRUE(verifyPassword(*winner, "geslo" + n));

    // Every identifier from 1 to threads + 1 was given out exactly once.
    std::vector<std::int64_t> ids;
    for (const auto& [name, user] : store.users) ids.push_back(user->ID);
    std::sort(ids.begin(), ids.end());
    // Sixteen own names and the shared one make 17 records; the fifteen refusals must not have
    // moved the counter.
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kThreads + 1));
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(store.lastID, kThreads + 1);
}

// ---- The budget of the registered accounts' memory ------------------------------------------

// Every Argon2id hash at the store's cost has the same length.
std::size_t hashSize() {
    // Hashing is slow by design, so it runs once and the length is kept. ADD_FAILURE serves here
    // because the ASSERT macros cannot be used in a function that returns a value.
    static const std::size_t kSize = [] {
        const auto hash = hashPassword("geslo");
        if (!hash) ADD_FAILURE() << "hashing failed";
        return hash ? hash->size() : 0;
    }();
    return kSize;
}

// Expected charges come from the store's own cost function, so these tests check how charges are
// applied, not what a record costs.
std::size_t costOf(std::string_view username, std::string_view email, std::string_view fullName) {
    return registrationCost(username, email, fullName, hashSize());
}

// Lets one client take the whole budget, for the tests of the budget itself.
void oneClientMayTakeAll(UserStore& store) { store.shares.clientDivisor = store.shares.networkDivisor = 1; }

TEST_F(UserStoreTest, ARegistrationThatWouldPassTheBudgetIsRefusedAndChangesNothing) {
    // The long full name makes the text alone larger than the 100 bytes of room that one case
    // leaves.
    const std::string email = "stranka@example.com", fullName(500, 'n');
    const std::size_t firstCost = costOf("prva", email, fullName);
    const std::size_t candidateCost = costOf("druga", email, fullName);
    struct Case {
        const char* name;
        std::size_t room;  ///< budget left for the candidate after the first account
        AddResult expected;
    };
    // The limit is inclusive: an account that costs exactly what is left is added, and one byte
    // less refuses it.
    const Case cases[] = {
        {"room for it and more", candidateCost + 1, AddResult::added},
        {"room for exactly it", candidateCost, AddResult::added},
        {"one byte short", candidateCost - 1, AddResult::overBudget},
        {"room for its text, not for its hash", candidateCost - hashSize(), AddResult::overBudget},
        {"not even room for its text", 100, AddResult::overBudget},
        {"no room at all", 0, AddResult::overBudget},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserStore fresh;
        oneClientMayTakeAll(fresh);
        // The first account fits in every case, so what remains for the candidate is exactly
        // c.room.
        fresh.shares.budget = firstCost + c.room;
        ASSERT_EQ(addUserIfAbsent(fresh, "prva", "geslo", email, fullName), AddResult::added);
        EXPECT_EQ(fresh.shares.used, firstCost);

        EXPECT_EQ(addUserIfAbsent(fresh, "druga", "geslo", email, fullName), c.expected);
        if (c.expected == AddResult::added) {
            EXPECT_EQ(fresh.shares.used, firstCost + candidateCost);
            EXPECT_EQ(storedID(fresh, "druga"), 2);
            continue;
        }
        EXPECT_EQ(findUser(fresh, "druga"), nullptr);
        EXPECT_EQ(fresh.users.size(), 1u);
        EXPECT_EQ(fresh.lastID, 1);
        EXPECT_EQ(fresh.shares.used, firstCost);  // the refused one took nothing
        // A name already taken is told so, whether or not the budget has room.
        EXPECT_EQ(addUserIfAbsent(fresh, "prva", "geslo", email, fullName), AddResult::alreadyPresent);

        // What is left still takes an account that fits it, and it gets the next identifier.
        const std::size_t smallCost = costOf("m", "m", "m");
        // In the tightest cases even this small account does not fit, and the step is skipped.
        if (c.room >= smallCost) {
            EXPECT_EQ(addUserIfAbsent(fresh, "m", "geslo", "m", "m"), AddResult::added);
            EXPECT_EQ(storedID(fresh, "m"), 2);
            EXPECT_EQ(fresh.shares.used, firstCost + smallCost);
        }
        // The raise alone covers the candidate, whatever was left, so the same name now succeeds:
        // an earlier refusal does not block it.
        fresh.shares.budget += candidateCost;
        EXPECT_EQ(addUserIfAbsent(fresh, "druga", "geslo", email, fullName), AddResult::added);
        // The identifier is 3 if the small account went in before and 2 if not, hence the
        // comparison with the counter.
        EXPECT_EQ(storedID(fresh, "druga"), fresh.lastID);
        EXPECT_EQ(fresh.lastID, static_cast<std::int64_t>(fresh.users.size()));
    }
}

TEST_F(UserStoreTest, ARegistrationPastItsClientsShareIsRefusedWhileOtherNetworksGoOn) {
    // A budget where one client's share holds two of these accounts and its network's ten.
    const std::string fullName(1000, 'n');
    // Numbering from 100 keeps the names equally long, so this one cost holds for all the accounts
    // below.
    const std::size_t cost = costOf("racun100", "e", fullName);
    // The spare half lets a share of two and a half accounts take two and refuse the third without
    // sitting on an exact boundary.
    store.shares.budget = 256 * (2 * cost + cost / 2);
    const auto from = [](std::uint8_t network, std::uint8_t host) {
        ClientAddress client;
        // An IPv4 address in its IPv6-mapped form, 10.0.network.host: ten zero bytes, two of 0xff,
        // then the four IPv4 bytes.
        client.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, network, host};
        return client;
    };
    int next = 100;
    const auto registerAs = [&](const ClientAddress& client) {
        return addUserIfAbsent(store, "racun" + std::to_string(next++), "p", "e", fullName, client);
    };
    // Five clients with two accounts each fill the network's ten. Had the first client's refused
    // third try been charged to the network, the last of these would no longer fit.
    for (std::uint8_t host = 1; host <= 5; ++host) {
        SCOPED_TRACE(host);
        EXPECT_EQ(registerAs(from(1, host)), AddResult::added);
        EXPECT_EQ(registerAs(from(1, host)), AddResult::added);
        if (host == 1) {
            EXPECT_EQ(registerAs(from(1, host)), AddResult::overBudget);  // the client's share
        }
    }
    EXPECT_EQ(registerAs(from(1, 6)), AddResult::overBudget);  // the network's share
    EXPECT_EQ(registerAs(from(2, 1)), AddResult::added);       // another network
    EXPECT_EQ(findUser(store, "racun102"), nullptr);
    // Thirteen tries, racun100 to racun112, with two refused: the last one stored gets identifier
    // 11.
    EXPECT_EQ(storedID(store, "racun" + std::to_string(next - 1)), 11);  // refusals use up no identifier
    EXPECT_EQ(store.shares.used, 11 * cost);
}

TEST_F(UserStoreTest, TinyRegistrationsArePaidForByTheirRecords) {
    // Fields of one byte still cost a record each, so a budget of a few records fills.
    oneClientMayTakeAll(store);
    // Half a record's overhead is left after three accounts, too little for a fourth however short
    // its fields are.
    store.shares.budget = 3 * costOf("a", "e", "f") + kAccountRecordOverhead / 2;
    const char* names[] = {"a", "b", "c", "d"};
    const AddResult expected[] = {AddResult::added, AddResult::added, AddResult::added, AddResult::overBudget};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(addUserIfAbsent(store, names[i], "p", "e", "f"), expected[i]);
    }
    EXPECT_EQ(store.users.size(), 3u);
    EXPECT_EQ(store.shares.used, 3 * costOf("a", "e", "f"));
}

TEST_F(UserStoreTest, SeedAccountsAreNeitherLimitedNorCounted) {
    setSeedPassword(0, "bor-geslo");
    setSeedPassword(1, "ana-geslo");
    oneClientMayTakeAll(store);
    // With no budget at all, seeding and addUser must still succeed, while the registration
    // further down is refused.
    store.shares.budget = 0;
    ASSERT_TRUE(addSeedAccounts(store));
    ASSERT_TRUE(addUser(store, "tretji", "geslo", "t@example.com", std::string(2000, 't')));
    EXPECT_EQ(store.users.size(), 3u);
    EXPECT_EQ(store.shares.used, 0u);
    EXPECT_EQ(addUserIfAbsent(store, "nova", "geslo", "n@example.com", "Nova"), AddResult::overBudget);

    // The whole budget is left for registrations.
    store.shares.budget = costOf("nova", "n@example.com", "Nova");
    EXPECT_EQ(addUserIfAbsent(store, "nova", "geslo", "n@example.com", "Nova"), AddResult::added);
    // Follows the two seed accounts and tretji; the refused first try for the same name took no
    // identifier.
    EXPECT_EQ(storedID(store, "nova"), 4);
    EXPECT_EQ(store.shares.used, store.shares.budget);
}

TEST_F(UserStoreTest, ConcurrentRegistrationsNeverPassTheBudget) {
    // Accounts of different sizes race for a budget that holds a few of them: every one that
    // was refused still does not fit in what is left at the end, and what was stored is what
    // was charged.
    constexpr int kThreads = 12;
    // Lengths run from 100 to 1750 characters, so which accounts fit depends on the order in which
    // the threads get in.
    const auto fullNameOf = [](int i) { return std::string(static_cast<std::size_t>(100 + 150 * i), 'x'); };
    const auto nameOf = [](int i) { return "racun" + std::to_string(i); };
    std::size_t everything = 0;
    for (int i = 0; i < kThreads; ++i) everything += costOf(nameOf(i), "r@example.com", fullNameOf(i));
    oneClientMayTakeAll(store);
    // A third of the total cost guarantees that some accounts are refused.
    store.shares.budget = everything / 3;

    std::latch start(kThreads);
    std::vector<AddResult> results(kThreads);
    std::vector<std::jthread> workers;
    for (int i = 0; i < kThreads; ++i)
        workers.emplace_back([&, i] {
            start.arrive_and_wait();
            results[static_cast<std::size_t>(i)] =
                addUserIfAbsent(store, nameOf(i), "geslo", "r@example.com", fullNameOf(i));
        });
    workers.clear();  // joins

    std::size_t charged = 0;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(nameOf(i));
        const auto result = results[static_cast<std::size_t>(i)];
        const auto user = findUser(store, nameOf(i));
        const std::size_t cost = costOf(nameOf(i), "r@example.com", fullNameOf(i));
        if (result == AddResult::added) {
            ASSERT_TRUE(user);
            EXPECT_EQ(user->FullName, fullNameOf(i));
            charged += cost;
            ids.push_back(user->ID);
        } else {
            EXPECT_EQ(result, AddResult::overBudget);
            EXPECT_EQ(user, nullptr);
            // Room only shrinks during the race, so an account refused earlier cannot fit at the
            // end. The subtraction is unsigned and gives the room left only while used stays
            // within the budget, which is checked after the loop.
            EXPECT_GT(cost, store.shares.budget - store.shares.used);
        }
    }
    EXPECT_LE(store.shares.used, store.shares.budget);
    // Compares the store's running total with the sum over accepted accounts, so a lost or doubled
    // charge shows.
    EXPECT_EQ(store.shares.used, charged);
    EXPECT_FALSE(ids.empty());
    EXPECT_LT(ids.size(), static_cast<std::size_t>(kThreads));
    // The refused ones used up no identifier: the added ones hold 1, 2, ... without a gap.
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(store.lastID, static_cast<std::int64_t>(ids.size()));
}

}  // namespace
}  // namespace lumara
