// The rate killer with a hand-set wall clock: when events pass and when they end the process,
// where windows begin, what the reset task's tick reports, and how its ticks are scheduled.
#include "guard/rate_killer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <latch>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "support/pipes.h"
#include "support/request_builder.h"

namespace lumara {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// The hand-set wall clock: milliseconds since the epoch. Atomic because the gate may read it
// from other threads.
std::atomic<std::int64_t> nowMs{0};

system_clock::time_point handSetClock() { return system_clock::time_point(milliseconds(nowMs.load())); }

// The stamp logLine puts before every message, then exactly one line (a death test's pattern).
std::string wholeLine(std::string_view message) {
    return "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + std::string(message) + "\n$";
}

// What was written to standard error while `capture` caught it, once the logger has written
// every line logged so far.
std::string loggedInto(test::DescriptorCapture& capture) {
    flushLog(5s);
    return capture.end();
}

// Whether `written` is exactly one stamped log line holding `message`.
bool isOneLine(const std::string& written, std::string_view message) {
    static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    return written.size() == 20 + message.size() + 1 && std::regex_match(written.substr(0, 20), stamp) &&
           written.compare(20, message.size(), message) == 0 && written.back() == '\n';
}

class RateKillerTest : public testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        start(3000, 10'000);
    }

    /// A new killer as newRateKiller makes it, on the hand-set clock at `atMs`, and the gate in
    /// front of the counting router.
    void start(std::int64_t limit, std::int64_t atMs) {
        nowMs = atMs;
        killer.emplace(limit, &handSetClock);
        gate = killer->wrap([this](const Request&) {
            if (nothingMayPass) std::_Exit(3);
            ++passedOn;
            return 204;
        });
    }

    /// One event: 'R' a request through the gate, 'P' a packet from a monitor, 'T' a tick.
    void event(char kind) {
        if (kind == 'R') gate(request);
        if (kind == 'P') killer->recordPacket();
        if (kind == 'T') {
            test::DescriptorCapture report;  // its report line is checked elsewhere
            killer->tick();
            loggedInto(report);
        }
    }

    std::optional<RateKiller> killer;
    int passedOn = 0;
    bool nothingMayPass = false;  // set in a death test's child just before the fatal event
    std::function<int(const Request&)> gate;
    test::TestRequest request{"GET", "/"};
};

TEST_F(RateKillerTest, LimitEventsPassAndTheNextEndsTheProcess) {
    const std::string requestLine3 = "CRITICAL: request rate exceeded 3 req/s - shutting down";
    const std::string attackLine43 = "CRITICAL: attack detected - 4 packets/sec exceeded limit of 3 - SHUTTING DOWN";
    struct Case {
        std::int64_t limit;
        std::string passing;  // events that all pass, in one window
        char fatal;           // the event that ends the process
        std::string line;
    };
    const Case cases[] = {
        {3, "RRR", 'R', requestLine3},
        {3, "PPP", 'P', attackLine43},
        {3, "RPP", 'R', requestLine3},  // requests and packets add to one count
        {3, "PRR", 'P', attackLine43},
        {1, "R", 'P', "CRITICAL: attack detected - 2 packets/sec exceeded limit of 1 - SHUTTING DOWN"},
        {0, "", 'R', "CRITICAL: request rate exceeded 0 req/s - shutting down"},
        {0, "", 'P', "CRITICAL: attack detected - 1 packets/sec exceeded limit of 0 - SHUTTING DOWN"},
        {-7, "", 'R', "CRITICAL: request rate exceeded -7 req/s - shutting down"},
        {-1, "", 'P', "CRITICAL: attack detected - 1 packets/sec exceeded limit of -1 - SHUTTING DOWN"},
        {INT64_MAX, "RP", 'x', ""},  // no window can hold more
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + " " + c.passing + c.fatal);
        start(c.limit, 10'100);
        passedOn = 0;
        for (char kind : c.passing) event(kind);
        EXPECT_EQ(passedOn, std::count(c.passing.begin(), c.passing.end(), 'R'));
        EXPECT_EQ(killer->count(), static_cast<std::int64_t>(c.passing.size()));
        if (c.fatal == 'x') continue;
        // The request that crosses the limit must never reach the router (exit status 3 if it did).
        EXPECT_EXIT(
            {
                nothingMayPass = true;
                event(c.fatal);
            },
            testing::ExitedWithCode(1), wholeLine(c.line));
    }
}

// Requests on every I/O thread and packets from the monitors at once: each event is counted
// once, so a window of them passes exactly the limit and the next event ends the process.
TEST_F(RateKillerTest, EventsOfManyThreadsAtOnceAreEachCountedOnce) {
    constexpr int kThreads = 6, kEach = 5000;
    constexpr std::int64_t kAll = kThreads * kEach;
    nowMs = 10'000;
    RateKiller atTheLimit(kAll, &handSetClock);
    std::atomic<std::int64_t> passed{0};
    auto countingGate = atTheLimit.wrap([&passed](const Request&) {
        passed.fetch_add(1, std::memory_order_relaxed);
        return 204;
    });
    std::latch start(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < kEach; ++i) {
                    if (t % 3 == 2) atTheLimit.recordPacket();
                    else countingGate(request);
                }
            });
    }  // joins
    EXPECT_EQ(atTheLimit.count(), kAll);
    EXPECT_EQ(passed.load(), kAll / 3 * 2);
    EXPECT_EXIT(countingGate(request), testing::ExitedWithCode(1),
                wholeLine("CRITICAL: request rate exceeded " + std::to_string(kAll) + " req/s - shutting down"));
}

TEST_F(RateKillerTest, OnlyRequestsInALaterWholeSecondStartAWindow) {
    struct Step {
        std::int64_t atMs;
        char kind;
    };
    struct Case {
        const char* label;
        std::vector<Step> steps;
        std::int64_t count;  // after the last step
    };
    const Case cases[] = {
        {"same second", {{10'000, 'R'}, {10'500, 'R'}, {10'999, 'R'}}, 3},
        {"a later second", {{10'100, 'R'}, {10'900, 'R'}, {11'000, 'R'}}, 1},
        {"several seconds later", {{10'100, 'R'}, {10'200, 'R'}, {14'700, 'R'}}, 1},
        {"packets never", {{10'100, 'P'}, {11'100, 'P'}, {15'900, 'P'}}, 3},
        {"request after packets", {{10'100, 'P'}, {10'200, 'P'}, {11'100, 'R'}, {11'200, 'P'}}, 2},
        {"packets then request, same second", {{10'100, 'P'}, {10'900, 'P'}, {10'950, 'R'}}, 3},
        {"clock set back", {{11'200, 'R'}, {10'900, 'R'}, {9'000, 'R'}}, 3},  // only a later second
        {"tick then same second", {{10'200, 'R'}, {10'500, 'T'}, {10'700, 'R'}, {10'800, 'R'}}, 2},
        {"tick then later second", {{10'200, 'R'}, {10'500, 'T'}, {10'700, 'R'}, {11'200, 'R'}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        start(3, 10'000);
        for (const Step& s : c.steps) {
            nowMs = s.atMs;
            event(s.kind);
        }
        EXPECT_EQ(killer->count(), c.count);
    }
}

TEST_F(RateKillerTest, PacketsWaitForTheTickToEndTheirWindow) {
    // Three packets late in one second and one early in the next are one window's four.
    start(3, 10'000);
    for (std::int64_t at : {10'800, 10'900, 10'990}) {
        nowMs = at;
        killer->recordPacket();
    }
    nowMs = 11'050;
    EXPECT_EXIT(killer->recordPacket(), testing::ExitedWithCode(1),
                wholeLine("CRITICAL: attack detected - 4 packets/sec exceeded limit of 3 - SHUTTING DOWN"));
    // After a tick the same four are fine.
    start(3, 10'000);
    for (std::int64_t at : {10'800, 10'900, 10'990}) {
        nowMs = at;
        killer->recordPacket();
    }
    nowMs = 11'000;
    killer->tick();
    flushLog(5s);  // its report goes to the test's standard error, not into the capture below
    test::DescriptorCapture standardError;
    nowMs = 11'050;
    killer->recordPacket();
    EXPECT_EQ(loggedInto(standardError), "");
    EXPECT_EQ(killer->count(), 1);
}

TEST_F(RateKillerTest, EvenTrafficAtTheLimitNeverEnds) {
    // Ten requests in every whole second for a minute, with ticks at an arbitrary phase: no
    // window ever holds eleven.
    start(10, 10'000);
    for (std::int64_t second = 10; second < 70; ++second) {
        for (std::int64_t i = 0; i < 10; ++i) {
            nowMs = second * 1000 + i * 100 + 37;
            gate(request);
            if (i == 4) {
                test::DescriptorCapture report;
                killer->tick();
                ASSERT_NE(loggedInto(report), "");
            }
        }
    }
    EXPECT_EQ(passedOn, 600);
}

TEST_F(RateKillerTest, TickReportsTheCountAndStartsAWindow) {
    struct Case {
        const char* label;
        std::int64_t limit;
        std::vector<std::int64_t> requestsAtMs;
        std::int64_t packets;
        std::int64_t tickAtMs;
        std::string report;  // empty: the tick writes nothing
    };
    const Case cases[] = {
        {"two requests, default limit", 3000, {10'100, 10'400}, 0, 10'500, "📊 Rate: 2 packets/sec (limit: 3000)"},
        {"everything is a packet", 50, {10'100}, 2, 10'500, "📊 Rate: 3 packets/sec (limit: 50)"},
        {"nothing counted", 3000, {}, 0, 10'500, ""},
        // Ticks at 10.5 s and 11.5 s: the request at 11.2 s starts its own window.
        {"second request in a new window", 3000, {10'700, 11'200}, 0, 11'500, "📊 Rate: 1 packets/sec (limit: 3000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        start(c.limit, 10'000);
        nowMs = 10'500;
        killer->tick();  // the tick before: nothing counted yet
        for (std::int64_t at : c.requestsAtMs) {
            nowMs = at;
            gate(request);
        }
        for (std::int64_t i = 0; i < c.packets; ++i) killer->recordPacket();

        nowMs = c.tickAtMs;
        test::DescriptorCapture report;
        killer->tick();
        const std::string written = loggedInto(report);
        if (c.report.empty()) {
            EXPECT_EQ(written, "");
        } else {
            EXPECT_TRUE(isOneLine(written, c.report)) << written;
        }
        EXPECT_EQ(killer->count(), 0);
        EXPECT_EQ(killer->window(), system_clock::time_point(milliseconds(c.tickAtMs / 1000 * 1000)));

        // And the tick after, with nothing in between, is silent.
        test::DescriptorCapture silence;
        killer->tick();
        EXPECT_EQ(loggedInto(silence), "");
    }
}

TEST_F(RateKillerTest, NextTickKeepsTheGridAndDropsMissedTicks) {
    using std::chrono::steady_clock;
    const steady_clock::time_point start{};
    struct Case {
        const char* label;
        milliseconds due, finished, next;  // from the task's start
    };
    const Case cases[] = {
        {"a quick tick", 1000ms, 1000ms, 2000ms},
        {"woken late", 1000ms, 1300ms, 2000ms},
        {"finished just before the next", 1000ms, 1999ms, 2000ms},
        {"finished on the next", 1000ms, 2000ms, 2000ms},    // falls due: at once
        {"one tick missed", 1000ms, 2400ms, 2000ms},         // waits, fires at once
        {"busy for several ticks", 1000ms, 4700ms, 4000ms},  // one fires, the rest are dropped
        {"after a dropped run", 4000ms, 4701ms, 5000ms},     // back on the grid
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(nextTick(start + c.due, start + c.finished), start + c.next);
    }
}

TEST_F(RateKillerTest, NewRateKillerStartsTheResetTask) {
    // Real time: the first tick comes about one second after creation. Standard error goes into
    // a pipe meanwhile, where the test waits for the tick's line: the tick logs it once it has
    // cleared the count.
    RateKiller& created = newRateKiller(1000);
    EXPECT_EQ(created.limit(), 1000);
    const system_clock::time_point window = created.window();
    EXPECT_EQ(window, std::chrono::floor<std::chrono::seconds>(window));
    EXPECT_LT(system_clock::now() - window, 2s);
    const std::string line = "📊 Rate: 2 packets/sec (limit: 1000)\n";
    std::string written;
    {
        test::DescriptorCapture standardError;
        created.recordPacket();
        created.recordPacket();
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while ((written = standardError.text()).find(line) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(written.find(line), std::string::npos) << written;
    EXPECT_EQ(created.count(), 0);
}

}  // namespace
}  // namespace lumara
