// Standard error whose reader has gone away, or that was closed from the start: log lines are
// lost, the server is not, and the rate guard still ends it.
#include <unistd.h>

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

TEST(ClosedStderrTest, ClosedFromTheStartTheServerServesAndTheGuardStillEndsIt) {
    RunningServer server = startServer({"--rate-limit", "3"}, {}, {StandardError::To::closed});
    // Its descriptor 2 is /dev/null, not one of the server's own sockets or event descriptors.
    const std::string link = "/proc/" + std::to_string(server.process->pid()) + "/fd/2";
    char target[256];
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    EXPECT_EQ(std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0), "/dev/null");
    // Three requests in a window are answered (three more when a new one begins between them),
    // the one after them is not.
    int answered = 0;
    for (; answered < 50; ++answered) {
        const auto reply = httpRequest(server.port, "GET", "/static/style.css");
        if (!reply) break;
        EXPECT_EQ(reply->status, 200);
    }
    EXPECT_GE(answered, 3);
    EXPECT_LT(answered, 50);
    EXPECT_EQ(server.process->waitExit(), 1);
}

}  // namespace
}  // namespace lumara::test
