// The result type: a value and an error never mix, also when the value is itself text.
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace lumara {
namespace {

// Drives the result type through three payloads: text, a move-only pointer and void. This helper
// returns both outcomes through one type, each converted implicitly.
Result<std::string> greeting(bool fail) {
    if (fail) return Failure{"no greeting"};
    return std::string("živjo");
}

TEST(ResultTest, TextValueAndTextErrorStayApart) {
    const Result<std::string> good = greeting(false);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, "živjo");
    // The size counts bytes: ž takes two in UTF-8, so five letters make 6.
    EXPECT_EQ(good->size(), 6u);
    EXPECT_EQ(good.error(), "");

    const Result<std::string> bad = greeting(true);
    EXPECT_FALSE(bad.ok());
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error(), "no greeting");
}

TEST(ResultTest, MoveOnlyValuesMoveOut) {
    Result<std::unique_ptr<int>> held = std::make_unique<int>(7);
    ASSERT_TRUE(held);
    // A unique_ptr cannot be copied, so the result must be moved before it is dereferenced; that
    // yields an rvalue to take the pointer from.
    const std::unique_ptr<int> taken = *std::move(held);
    EXPECT_EQ(*taken, 7);
}

TEST(ResultTest, VoidResultIsSuccessUnlessFailed) {
    const Result<void> done;
    EXPECT_TRUE(done.ok());
    EXPECT_EQ(done.error(), "");
    const Result<void> failed = Failure{"route pattern registered twice: /"};
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.error(), "route pattern registered twice: /");
}

}  // namespace
}  // namespace lumara
