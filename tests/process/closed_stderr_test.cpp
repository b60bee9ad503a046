// Standard error whose reader has gone away: log lines are lost, the server is not.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/http_client.h"

namespace lumara::test {
namespace {

TEST(ClosedStderrTest, LogLinesToAClosedReaderAreDroppedAndTheServerGoesOn) {
    RunningServer server = startServer();
    server.process->closeErr();
    // Each burst of requests makes the next tick write its "📊 Rate" line into the closed pipe.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 5; ++i) {
            const auto reply = httpRequest(server.port, "GET", "/static/style.css");
            ASSERT_TRUE(reply) << "round " << round;
            EXPECT_EQ(reply->status, 200);
        }
        std::this_thread::sleep_for(1200ms);
        ASSERT_TRUE(server.process->running()) << "ended with " << server.process->waitExit(0ms).value_or(0);
    }
    const auto reply = httpRequest(server.port, "GET", "/");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST(ClosedStderrTest, TheRateGuardStillExitsWithStatus1) {
    RunningServer server = startServer({"--rate-limit", "0"});
    server.process->closeErr();
    EXPECT_FALSE(httpRequest(server.port, "GET", "/"));  // the request that crosses the limit gets no answer
    EXPECT_EQ(server.process->waitExit(), 1);
}

}  // namespace
}  // namespace lumara::test
