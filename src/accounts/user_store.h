// The user store: every account in memory for the life of the process, behind one
// reader/writer lock. Records are immutable once stored and shared by pointer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "text.h"

namespace lumara {

struct User {
    std::int64_t ID = 0;
    std::string Username;
    std::string Password;  ///< Argon2id hash string with its salt and cost; never the password
    std::string Email;
    std::string FullName;
};

struct UserStore {
    std::unordered_map<std::string, std::shared_ptr<const User>, StringHash, std::equal_to<>> users;
    mutable std::shared_mutex usersMux;  ///< guards users and lastID; no other lock is taken under it
    std::int64_t lastID = 0;
};

/// Adds bvrelnik (DEMO_PASSWORD_1) and then azalovic (DEMO_PASSWORD_2), each only when its
/// variable is set and non-empty. False if hashing failed (start-up treats it as fatal).
[[nodiscard]] bool addSeedAccounts(UserStore& store);

/// Hashes the password, then stores a new record under `username`, replacing any there.
/// False, with nothing stored, if hashing failed.
[[nodiscard]] bool addUser(UserStore& store, std::string_view username, std::string_view password,
                           std::string_view email, std::string_view fullName);

enum class AddResult { added, alreadyPresent, hashingFailed };

/// As addUser, but the presence test and the insertion share one hold of the write lock, and
/// an existing name is left alone without using up an identifier.
[[nodiscard]] AddResult addUserIfAbsent(UserStore& store, std::string_view username, std::string_view password,
                                        std::string_view email, std::string_view fullName);

/// The record stored under exactly `username`, or null.
[[nodiscard]] std::shared_ptr<const User> findUser(const UserStore& store, std::string_view username);

/// Whether `password` is the user's password (constant-time comparison).
[[nodiscard]] bool verifyPassword(const User& user, std::string_view password);

/// Verifies against a fixed dummy hash and discards the result: a login for a name that does
/// not exist costs as much as a wrong password, so timing does not tell which names exist.
void verifyAgainstDummy(std::string_view password);

}  // namespace lumara
