// Which I/O thread takes a new connection: long-lived connections go to the least loaded, the
// first of them; while connections keep ending, each goes to the thread serving the fewest, the
// accepting thread first among equals.
#include "server/io/thread_chooser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumara {
namespace {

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

TEST(ThreadChooserTest, TheLeastLoadedTakesEach) {
    struct Case {
        const char* label;
        std::vector<unsigned> serving;
        std::size_t chosen;
    };
    const Case cases[] = {
        {"one thread", {0}, 0},
        {"one thread, busy", {21}, 0},
        {"all idle", {0, 0, 0}, 0},
        {"the first serves one", {1, 0, 0}, 1},
        {"a gap left by a closed connection", {16, 3, 16}, 1},
        {"the last serves the fewest", {16, 16, 2}, 2},
        {"the fewest", {20, 17, 19}, 1},
        {"a tie: the first of them", {18, 17, 17}, 1},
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

TEST(ThreadChooserTest, ConnectionsThatStayOpenSpreadEvenly) {
    ThreadChooser chooser(1);
    Threads threads({0, 0, 0, 0, 0});
    // 64 busy connections on 5 threads: none is left idle, none serves more than one extra.
    for (unsigned n = 0; n < 64; ++n) threads.accept(chooser, n % 16 == 0);
    EXPECT_EQ(threads.open(), (std::vector<unsigned>{13, 13, 13, 13, 12}));
    for (unsigned n = 0; n < 16; ++n) threads.accept(chooser, n % 5 == 0);
    for (const unsigned count : threads.open()) EXPECT_EQ(count, 16u);
}

TEST(ThreadChooserTest, WhileConnectionsEndTheThreadServingFewestTakesEach) {
    ThreadChooser chooser(1);
    Threads threads({0, 0, 0, 0});
    EXPECT_EQ(threads.accept(chooser, true), 0u);  // nothing has ended yet: the least loaded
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
    // Once none ends between batches, the least loaded takes each again: serving 1, 2, 2 and
    // 2, the first; then, all serving two, the first of them.
    EXPECT_EQ(threads.accept(chooser, true), 0u);
    EXPECT_EQ(threads.accept(chooser, false), 0u);
}

TEST(ThreadChooserTest, OneThreadTakesEverything) {
    ThreadChooser chooser(0);
    Threads threads({17});
    threads.end(0);
    EXPECT_EQ(threads.accept(chooser, true), 0u);
    EXPECT_EQ(threads.accept(chooser, false), 0u);
}

}  // namespace
}  // namespace lumara
