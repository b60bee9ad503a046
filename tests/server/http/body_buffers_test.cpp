// The reused body buffers of a thread.
#include "server/http/body_buffers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace lumara {
namespace {

TEST(BodyBuffersTest, AWrittenBodyLendsItsCapacityToTheNextAnswer) {
    // Drain what this thread holds, so the test sees only its own buffers.
    while (takeBodyBuffer().capacity() > std::string().capacity()) {}
    std::string body(4000, 'x');
    const char* memory = body.data();
    recycleBody(std::move(body));
    EXPECT_TRUE(body.empty());
    std::string next = takeBodyBuffer();
    EXPECT_TRUE(next.empty());
    EXPECT_GE(next.capacity(), 4000u);
    EXPECT_EQ(next.data(), memory);

    // Very large bodies are let go; small ones are nothing worth keeping.
    recycleBody(std::string(1 << 20, 'y'));
    recycleBody(std::string("tiny"));
    EXPECT_EQ(takeBodyBuffer().capacity(), std::string().capacity());

    // Only a bounded number is kept.
    for (int i = 0; i < 1000; ++i) recycleBody(std::string(1000, 'z'));
    int kept = 0;
    while (takeBodyBuffer().capacity() >= 1000) ++kept;
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 1000);
}

}  // namespace
}  // namespace lumara
