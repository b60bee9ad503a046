// Standard error a pipe whose buffer was full before the server started, and that nobody reads:
// requests are answered as ever, the rate guard still ends the process within two seconds of
// the request that crossed the limit, and once the pipe is read the lines come out whole and in
// order.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/http_client.h"
#include "support/pipes.h"

namespace lumara::test {
namespace {

using std::chrono::steady_clock;

constexpr const char* kStylesheet = "/static/style.css";
// Far longer than a stylesheet takes on loopback, however loaded the machine.
constexpr auto kPromptly = 2s;
// From the request that crossed the limit to the end of the process: the second the guard
// gives its line, and some.
constexpr auto kEndWithin = 2s;
constexpr std::size_t kStampLength = 20;

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(StalledStderrSlowTest, RequestsAreAnsweredAndTheGuardEndsTheProcess) {
    for (const bool readBeforeTheFlood : {false, true}) {
        SCOPED_TRACE(readBeforeTheFlood ? "read before the flood" : "never read while the server runs");
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const std::size_t filler = fillPipe(fds[1]);
        RunningServer server = startServer({"--rate-limit", "50"}, {}, {StandardError::To::descriptor, fds[1]});
        close(fds[1]);  // the server holds the only write end

        // Stylesheets across three ticks of the reset task, a few at a time: each tick's rate line
        // waits for a reader, and no request waits for the line.
        for (int round = 0; round < 12; ++round) {
            for (int i = 0; i < 3; ++i) {
                const auto sent = steady_clock::now();
                const auto reply = httpRequest(server.port, "GET", kStylesheet);
                ASSERT_TRUE(reply) << "round " << round;
                EXPECT_EQ(reply->status, 200);
                EXPECT_LT(steady_clock::now() - sent, kPromptly) << "round " << round;
            }
            std::this_thread::sleep_for(250ms);
        }

        std::optional<PipeReader> reader;
        if (readBeforeTheFlood) {
            reader.emplace(fds[0]);
            const auto deadline = steady_clock::now() + 5s;
            while (reader->text().find("📊 Rate: ") == std::string::npos && steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
        }

        // Requests one after another until one is not answered: that one crossed the limit.
        std::optional<steady_clock::time_point> crossedAt;
        for (int i = 0; i < 200 && !crossedAt; ++i) {
            const auto sent = steady_clock::now();
            if (!httpRequest(server.port, "GET", kStylesheet)) crossedAt = sent;
        }
        ASSERT_TRUE(crossedAt) << "200 requests answered against a limit of 50";
        EXPECT_EQ(server.process->waitExit(), 1);
        EXPECT_LT(steady_clock::now() - *crossedAt, kEndWithin);

        if (!reader) reader.emplace(fds[0]);
        const std::string text = reader->untilEnd();
        reader.reset();
        close(fds[0]);
        ASSERT_GE(text.size(), filler);
        EXPECT_EQ(text.find_first_not_of('.'), text.size() > filler ? filler : std::string::npos);
        const std::string logged = text.substr(filler);

        // Whole lines, their stamps in order.
        EXPECT_TRUE(logged.empty() || logged.back() == '\n') << logged;
        std::vector<std::string> messages;
        std::string previousStamp;
        for (const std::string& line : linesOf(logged)) {
            ASSERT_TRUE(hasLogStamp(line)) << line;
            EXPECT_GE(line.substr(0, kStampLength), previousStamp) << logged;
            previousStamp = line.substr(0, kStampLength);
            messages.push_back(line.substr(kStampLength));
        }
        if (!readBeforeTheFlood) continue;
        // The monitors' lines, the rate lines queued while nobody read and those after, and the
        // guard's line last of all.
        int rateLines = 0;
        for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
            const std::string& m = messages[i];
            if (startsWith(m, "📊 Rate: ")) {
                ++rateLines;
                EXPECT_NE(m.find(" packets/sec (limit: 50)"), std::string::npos) << m;
            } else {
                EXPECT_TRUE(startsWith(m, "🔍 ") || startsWith(m, "Warning: ")) << m;
            }
        }
        EXPECT_GE(rateLines, 2) << logged;
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "CRITICAL: request rate exceeded 50 req/s - shutting down") << logged;
    }
}

}  // namespace
}  // namespace lumara::test
