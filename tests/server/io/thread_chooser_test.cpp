// Which I/O thread takes a new connection: long-lived connections fill threads up to a share
// each, then go to the least loaded; while connections keep ending, each goes to the thread
// serving the fewest, the accepting thread first among equals.
#include "server/io/thread_chooser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumara {
namespace {

constexpr unsigned kFull = kPackedConnections;

/// The threads' loads as the chooser sees them, changed as connections open and end.
struct Threads {
    explicit Threads(std::vector<unsigned> open) {
        for (const unsigned count : open) loads.push_back({count, 0});
    }

    std::size_t accept(ThreadChooser& chooser, bool firstOfBatch) {
        const std::size_t chosen = chooser.next(
            loads.size(), [this](std::size_t i) { return loads[i]; }, firstOfBatch);
        ++loads[chosen].open;
        return chosen;
    }

    void end(std::size_t thread) {
        --loads[thread].open;
        ++loads[thread].ended;
    }

    std::vector<unsigned> open() const {
        std::vector<unsigned> counts;
        for (const ThreadLoad& load : loads) counts.push_back(load.open);
        return counts;
    }

    std::vector<ThreadLoad> loads;
};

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
        for (const std::size_t own : {0u, 2u}) {  // whichever thread accepts
            SCOPED_TRACE(std::string(c.label) + ", accepted on thread " + std::to_string(own));
            if (own >= c.serving.size()) continue;
            Threads threads(c.serving);
            ThreadChooser chooser(own);  // nothing has ended before its first connection
            EXPECT_EQ(threads.accept(chooser, true), c.chosen);
        }
    }
}

TEST(ThreadChooserTest, ConnectionsThatStayOpenSpreadOnlyWhenThreadsFill) {
    ThreadChooser chooser(1);
    Threads threads({0, 0, 0, 0});
    for (unsigned n = 0; n < 2 * kFull; ++n) threads.accept(chooser, n % 3 == 0);
    EXPECT_EQ(threads.open(), (std::vector<unsigned>{kFull, kFull, 0, 0}));
    for (unsigned n = 0; n < 8 * kFull; ++n) threads.accept(chooser, n % 5 == 0);
    for (const unsigned count : threads.open()) EXPECT_EQ(count, 10 * kFull / 4);
}

TEST(ThreadChooserTest, SixtyFourBusyConnectionsLeaveNoThreadIdle) {
    // Five or eight threads: each serves its share, none is left without connections.
    for (const std::size_t count : {5u, 8u}) {
        SCOPED_TRACE(std::to_string(count) + " threads");
        ThreadChooser chooser(0);
        Threads threads(std::vector<unsigned>(count, 0));
        for (unsigned n = 0; n < 64; ++n) threads.accept(chooser, n % 16 == 0);
        for (const unsigned open : threads.open()) {
            EXPECT_GE(open, 64 / count);
            EXPECT_LE(open, 64 / count + 1);
        }
    }
}

TEST(ThreadChooserTest, WhileConnectionsEndTheThreadServingFewestTakesEach) {
    ThreadChooser chooser(1);
    Threads threads({0, 0, 0, 0});
    EXPECT_EQ(threads.accept(chooser, true), 0u);  // nothing has ended yet: the first with room
    threads.end(0);
    // One at a time, each ending before the next arrives: all stay on the accepting thread.
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(threads.accept(chooser, true), 1u);
        threads.end(1);
    }
    // Five waited while it worked: it keeps the first; each of the rest goes to a thread
    // serving none, in turn after the accepting one, then, all serving one, to itself.
    std::vector<std::size_t> batch;
    for (int n = 0; n < 5; ++n) batch.push_back(threads.accept(chooser, n == 0));
    EXPECT_EQ(batch, (std::vector<std::size_t>{1, 2, 3, 0, 1}));
    threads.end(2);
    // Serving 1, 2, 0 and 1: the idle thread, then the first after the accepting thread among
    // those serving one, then the one after it.
    batch.clear();
    for (int n = 0; n < 3; ++n) batch.push_back(threads.accept(chooser, n == 0));
    EXPECT_EQ(batch, (std::vector<std::size_t>{2, 2, 3}));
    // Once none ends between batches, threads fill again, from the first with room.
    EXPECT_EQ(threads.accept(chooser, true), 0u);
    EXPECT_EQ(threads.accept(chooser, false), 0u);
}

TEST(ThreadChooserTest, OneThreadTakesEverything) {
    ThreadChooser chooser(0);
    Threads threads({kFull + 1});
    threads.end(0);
    EXPECT_EQ(threads.accept(chooser, true), 0u);
    EXPECT_EQ(threads.accept(chooser, false), 0u);
}

}  // namespace
}  // namespace lumara
