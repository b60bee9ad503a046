// Logins while other clients keep every hashing place busy: a client of its own still logs in,
// whether clients are told apart by their addresses or by a proxy's X-Forwarded-For, and at the
// default rate limit the busy answers of a closed-loop flood do not end the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/http_client.h"

namespace lumara::test {
namespace {

constexpr std::string_view kPassword = "bor-demo-geslo";
// The flood's pace, all its connections together: far beyond what one hashing worker takes,
// and below the rate guard's default limit, as a flood that the guard lets live.
constexpr auto kFloodInterval = std::chrono::microseconds(500);

/// A server with the demo account bvrelnik on the first `count` processors.
RunningServer startOnProcessors(int count, std::vector<std::string> args) {
    return startServerOnProcessors(count, std::move(args), {{"DEMO_PASSWORD_1", std::string(kPassword)}});
}

std::string loginRequest(std::uint16_t port, std::string_view password, const std::string& forwardedFor) {
    const std::string body = "username=bvrelnik&password=" + std::string(password);
    std::string request =
        "POST /login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n";
    if (!forwardedFor.empty()) request += "X-Forwarded-For: 203.0.113.1, " + forwardedFor + "\r\n";
    return request + "\r\n" + body;
}

/// Where a client's connections come from: a source address, and the client a proxy names.
struct Client {
    std::string source;
    std::string forwardedFor;
};

TEST(FairLoginsTest, AClientOfItsOwnLogsInWhileOthersFillEveryHashingPlace) {
    struct Case {
        std::string label;
        std::vector<Client> flooders;
        Client real;
    };
    const Case cases[] = {
        {"by address", {{"127.0.0.2", ""}, {"127.0.0.3", ""}, {"127.0.0.4", ""}}, {"127.0.0.9", ""}},
        {"behind a proxy",
         {{"127.0.0.1", "192.0.2.2"}, {"127.0.0.1", "192.0.2.3"}, {"127.0.0.1", "192.0.2.4"}},
         {"127.0.0.1", "198.51.100.9"}},
    };
    constexpr int kConnectionsPerFlooder = 4;
    constexpr int kRealLogins = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RunningServer server = startOnProcessors(1, {"--rate-limit", "1000000"});
        std::atomic<bool> stop{false};
        std::atomic<int> floodAnswers{0};
        // When the flood's next login may leave: each connection takes the next slot.
        std::atomic<std::chrono::steady_clock::rep> nextSlot{
            std::chrono::steady_clock::now().time_since_epoch().count()};
        const auto waitForSlot = [&] {
            const auto slot = nextSlot.fetch_add(
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFloodInterval).count());
            std::this_thread::sleep_until(
                std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(slot)));
        };
        std::vector<std::thread> flood;
        for (const Client& flooder : c.flooders) {
            for (int i = 0; i < kConnectionsPerFlooder; ++i) {
                flood.emplace_back([&, flooder] {
                    const std::string request = loginRequest(server.port, "wrong", flooder.forwardedFor);
                    // Each connection sends its next login as soon as the last is answered and
                    // the flood's pace allows.
                    while (!stop) {
                        Connection connection(server.port, "127.0.0.1", flooder.source);
                        for (;;) {
                            waitForSlot();
                            if (stop || !connection.send(request) || !connection.readReply(ReplyTo::request, 3s)) break;
                            ++floodAnswers;
                        }
                    }
                });
            }
        }
        while (floodAnswers < 20 && server.process->running()) std::this_thread::sleep_for(10ms);

        int loggedIn = 0;
        for (int i = 0; i < kRealLogins; ++i) {
            std::this_thread::sleep_for(200ms);
            Connection connection(server.port, "127.0.0.1", c.real.source);
            ASSERT_TRUE(connection.send(loginRequest(server.port, kPassword, c.real.forwardedFor)));
            const auto reply = connection.readReply(ReplyTo::request, 5s);
            if (reply && reply->status == 303 && reply->header("Set-Cookie").starts_with("session=")) ++loggedIn;
        }
        stop = true;
        for (auto& thread : flood) thread.join();
        // First come, first served would let almost none of them in.
        EXPECT_GE(loggedIn, kRealLogins - 2);
        EXPECT_GT(floodAnswers, 100);
    }
}

/// Whether `reply` logs in: a 303 that sets a session cookie to a value.
bool startsSession(const std::optional<HTTPReply>& reply) {
    if (!reply || reply->status != 303) return false;
    const std::string cookie = reply->setCookie("session");
    return cookie.size() > 8 && cookie.starts_with("session=") && cookie[8] != ';';
}

// Ten clients that each send their next wrong login the moment the last is answered, with no
// pace of their own, at the default rate limit (3000 a second) on a server of two hashing
// workers, whose queue they fill: the answers a busy server gives them must not come so fast
// that their requests take the process over the limit, and a real user still logs in.
TEST(FairLoginsTest, ClosedLoopWrongLoginsAtTheDefaultLimitLeaveTheServerAliveAndAUserLoggingIn) {
    RunningServer server = startOnProcessors(2, {});
    constexpr int kFlooders = 10;
    constexpr auto kUserEvery = 200ms;
    constexpr auto kUserFor = 20s;
    // Every wait is bounded: a reply by kAnswerWait, and a connect on loopback completes in the
    // kernel's accept queue (far deeper than these eleven clients) or is refused once the
    // server is gone.
    constexpr auto kAnswerWait = 5s;
    std::atomic<bool> stop{false};
    std::atomic<int> floodAnswers{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < kFlooders; ++i) {
        flood.emplace_back([&, source = "127.0.0." + std::to_string(2 + i)] {
            const std::string request = loginRequest(server.port, "wrong", "");
            while (!stop) {
                Connection connection(server.port, "127.0.0.1", source);
                if (!connection.connected()) {
                    std::this_thread::sleep_for(10ms);  // the server is gone: nothing to flood
                    continue;
                }
                while (!stop && connection.send(request) && connection.readReply(ReplyTo::request, kAnswerWait))
                    ++floodAnswers;
            }
        });
    }
    const auto floodDeadline = std::chrono::steady_clock::now() + 10s;
    while (floodAnswers < 20 && server.process->running() && std::chrono::steady_clock::now() < floodDeadline)
        std::this_thread::sleep_for(10ms);

    int attempts = 0;
    int loggedIn = 0;
    const std::string userRequest = loginRequest(server.port, kPassword, "");
    const auto userEnd = std::chrono::steady_clock::now() + kUserFor;
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < userEnd && server.process->running()) {
        Connection connection(server.port, "127.0.0.1", "127.0.0.20");
        ++attempts;
        if (connection.send(userRequest) && startsSession(connection.readReply(ReplyTo::request, kAnswerWait)))
            ++loggedIn;
        // The next login every kUserEvery; after a slow answer, at once.
        next = std::max(next + kUserEvery, std::chrono::steady_clock::now());
        std::this_thread::sleep_until(next);
    }
    const bool alive = server.process->running();
    stop = true;
    for (auto& thread : flood) thread.join();

    EXPECT_TRUE(alive) << "the server ended during the flood:\n" << server.process->err();
    EXPECT_GE(loggedIn * 10, attempts * 9) << loggedIn << " of " << attempts << " logins logged in";
    EXPECT_GT(attempts, 0);
    EXPECT_GT(floodAnswers, 100);
}

}  // namespace
}  // namespace lumara::test
