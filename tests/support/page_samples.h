// Sample data for the page tests: two accounts and a user record with a chosen full name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "accounts/user_store.h"
#include "pages/page_templates.h"

namespace lumara {

inline const std::vector<AccountEntry> kSampleAccounts = {
    {"Glavni račun", "SI56 1234 5678 9012 345", "€2,456.78"},
    {"Varčevalni račun", "SI56 1234 5678 9012 999", "€15,230.45"},
};

inline std::shared_ptr<const User> makeUser(std::string fullName, std::int64_t id = 12,
                                            std::string username = "bvrelnik", std::string email = "bor@example.com") {
    return std::make_shared<const User>(User{id, std::move(username), "hash", std::move(email), std::move(fullName)});
}

}  // namespace lumara
