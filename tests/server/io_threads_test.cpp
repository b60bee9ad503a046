// Which I/O thread takes a new connection: long-lived connections fill threads up to a share
// each, then go to the least loaded; while connections keep ending, new ones go round.
#include "server/http_server.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumara {
namespace {

constexpr unsigned kFull = kPackedConnections;

std::size_t choose(ThreadChooser& chooser, const std::vector<unsigned>& serving) {
    return chooser.next(serving.size(), [&](std::size_t i) { return serving[i]; });
}

TEST(ThreadChooserTest, FillsThreadsInTurnThenTheLeastLoaded) {
    struct Case {
        const char* label;
        std::vector<unsigned> serving;
        std::size_t chosen;
    };
    const Case cases[] = {
        {"one thread", {0}, 0},
        {"one thread, full", {kFull + 5}, 0},
        {"all idle", {0, 0, 0}, 0},
        {"the first has room", {kFull - 1, 0, 0}, 0},
        {"the first is full", {kFull, 0, 0}, 1},
        {"a gap left by a closed connection", {kFull, 3, kFull}, 1},
        {"the first two full", {kFull, kFull, 2}, 2},
        {"all full: the fewest", {kFull + 4, kFull + 1, kFull + 3}, 1},
        {"all full, a tie: the first of them", {kFull + 2, kFull + 1, kFull + 1}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ThreadChooser chooser;  // a first connection: nothing can have ended before it
        EXPECT_EQ(choose(chooser, c.serving), c.chosen);
    }
}

TEST(ThreadChooserTest, ConnectionsThatStayOpenSpreadOnlyWhenThreadsFill) {
    ThreadChooser chooser;
    std::vector<unsigned> serving(4, 0);
    for (unsigned n = 0; n < 2 * kFull; ++n) ++serving[choose(chooser, serving)];
    EXPECT_EQ(serving, (std::vector<unsigned>{kFull, kFull, 0, 0}));
    for (unsigned n = 0; n < 8 * kFull; ++n) ++serving[choose(chooser, serving)];
    for (const unsigned count : serving) EXPECT_EQ(count, 10 * kFull / 4);
}

TEST(ThreadChooserTest, ConnectionsThatEndBetweenArrivalsGoRound) {
    ThreadChooser chooser;
    std::vector<unsigned> serving(3, 0);
    // One connection per request: each has ended before the next arrives.
    std::vector<std::size_t> chosen;
    for (int n = 0; n < 5; ++n) {
        const std::size_t thread = choose(chooser, serving);
        chosen.push_back(thread);
        if (n > 0) serving[chosen[n - 1]] = 0;  // the one before has ended
        ++serving[thread];
    }
    EXPECT_EQ(chosen, (std::vector<std::size_t>{0, 0, 1, 2, 0}));
    // Once arrivals stop seeing ends, threads fill again, from the first with room.
    serving = {2, 1, 0};
    ThreadChooser fresh;
    EXPECT_EQ(choose(fresh, serving), 0u);
    ++serving[0];
    EXPECT_EQ(choose(fresh, serving), 0u);
}

}  // namespace
}  // namespace lumara
