/*
 * Checks password hashing and verification as a pair: hashPassword() makes a salted Argon2id
 * string and verifyHash() tells whether a password fits it. Since each hash differs, the tests
 * verify hashes instead of comparing them with fixed text. Malformed strings must give a plain
 * false.
 */
#include "accounts/password.h"

#include <gtest/gtest.h>

#include <string>

namespace lumara {
namespace {

using namespace std::string_literals;

TEST(PasswordTest, HashIsArgon2idAtTheChosenCostWithAFreshSalt) {
    const std::string password = "Lumara-geslo-2024";
    const auto first = hashPassword(password);
    const auto second = hashPassword(password);
    // Both results are dereferenced below, so the test stops here if either hash could not be
    // made.
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *first;
    EXPECT_EQ(first->find(password), std::string::npos);
    EXPECT_NE(*first, *second);  // a new random salt every time
    EXPECT_TRUE(verifyHash(*first, password));
    EXPECT_TRUE(verifyHash(*second, password));
}

TEST(PasswordTest, EveryByteOfThePasswordCounts) {
    struct Case {
        std::string stored;
        std::string tried;
        bool matches;
    };
    // The s suffix keeps all five bytes, including the NUL in the middle.
    const std::string withNul = "pa\0ss"s;
    const Case cases[] = {
        {"", "", true},
        {"", " ", false},
        {withNul, withNul, true},
        {withNul, "pa", false},  // the password does not end at a NUL
        {withNul, "pa\0sS"s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.stored) + " / " + testing::PrintToString(c.tried));
        const auto hash = hashPassword(c.stored);
        ASSERT_TRUE(hash);
        EXPECT_EQ(verifyHash(*hash, c.tried), c.matches);
    }
}

TEST(PasswordTest, MalformedHashesNeverMatch) {
    const auto good = hashPassword("geslo");
    ASSERT_TRUE(good);
    // All are tried with the password that good was made from, so the altered copies can fail only
    // because of their changed form. The + 1 skips the '$' that the new prefix already ends with.
    const std::string cases[] = {
        "",
        "geslo",
        "$argon2id$",
        good->substr(0, good->size() - 4),
        *good + "AAAA",
        *good + "\0"s,
        "$argon2i$" + good->substr(good->find("$v=") + 1),  // a different algorithm
        "$2y$10$abcdefghijklmnopqrstuu5OtRyyTTelQ0qH3E6O0Dv3qG0Vm6Qy",
    };
    for (const auto& hash : cases) {
        SCOPED_TRACE(testing::PrintToString(hash));
        EXPECT_FALSE(verifyHash(hash, "geslo"));
    }
}

}  // namespace
}  // namespace lumara
