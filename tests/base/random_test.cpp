// Random hex: the length asked for, lower-case hex digits only, and a fresh draw every call.
#include "base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace lumara {
namespace {

TEST(RandomHexTest, LowerCaseDigitsOfTheLengthAskedAndNoRepeats) {
    ASSERT_TRUE(sodiumReady());
    for (const std::size_t bytes :
         {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{30}, kMostRandomHexBytes}) {
        SCOPED_TRACE(bytes);
        const std::string hex = randomHex(bytes);
        EXPECT_EQ(hex.size(), 2 * bytes);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    }
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(seen.insert(randomHex(16)).second);
}

}  // namespace
}  // namespace lumara
