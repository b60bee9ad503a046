// Which I/O thread takes a new connection: threads fill up to a share each, then the least
// loaded takes it.
#include "server/http_server.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumara {
namespace {

TEST(ThreadForNewConnectionTest, FillsThreadsInTurnThenTheLeastLoaded) {
    constexpr unsigned full = kPackedConnections;
    struct Case {
        const char* label;
        std::vector<unsigned> serving;
        std::size_t chosen;
    };
    const Case cases[] = {
        {"one thread", {0}, 0},
        {"one thread, full", {full + 5}, 0},
        {"all idle", {0, 0, 0}, 0},
        {"the first has room", {full - 1, 0, 0}, 0},
        {"the first is full", {full, 0, 0}, 1},
        {"a gap left by a closed connection", {full, 3, full}, 1},
        {"the first two full", {full, full, 2}, 2},
        {"all full: the fewest", {full + 4, full + 1, full + 3}, 1},
        {"all full, a tie: the first of them", {full + 2, full + 1, full + 1}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(threadForNewConnection(c.serving.size(), [&](std::size_t i) { return c.serving[i]; }), c.chosen);
    }
}

TEST(ThreadForNewConnectionTest, ConnectionsOpenedInARowSpreadOnlyWhenThreadsFill) {
    std::vector<unsigned> serving(4, 0);
    for (unsigned n = 0; n < 2 * kPackedConnections; ++n)
        ++serving[threadForNewConnection(serving.size(), [&](std::size_t i) { return serving[i]; })];
    EXPECT_EQ(serving, (std::vector<unsigned>{kPackedConnections, kPackedConnections, 0, 0}));
    for (unsigned n = 0; n < 8 * kPackedConnections; ++n)
        ++serving[threadForNewConnection(serving.size(), [&](std::size_t i) { return serving[i]; })];
    for (const unsigned count : serving) EXPECT_EQ(count, 10 * kPackedConnections / 4);
}

}  // namespace
}  // namespace lumara
