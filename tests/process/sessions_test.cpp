// A thousand logins to one account against the real executable: the account keeps only its
// newest sessions, so the oldest browser is sent to the login page, and the server's memory
// stays where it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/io/http_server.h"
#include "support/child_process.h"
#include "support/http_client.h"

namespace lumara::test {
namespace {

constexpr std::string_view kPassword = "bor-demo-geslo";

// Under a sanitizer the server's allocator holds freed memory back (ASan's quarantine) and
// maps shadow memory beside it, so its resident size tells nothing of what it keeps.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeTells = false;
#else
constexpr bool kResidentSizeTells = true;
#endif

// The resident memory of process `pid` in KiB, from /proc; 0 when it cannot be read.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

std::string loginRequest(std::uint16_t port) {
    const std::string body = "username=bvrelnik&password=" + std::string(kPassword);
    return "POST /login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// "session=TOKEN" from a successful login's reply; empty for any other reply.
std::string sessionOf(const HTTPReply& reply) {
    if (reply.status != 303 || reply.header("Location") != "/dashboard?user=bvrelnik") return {};
    const std::string line = reply.setCookie("session");
    if (line.starts_with("session=;")) return {};
    return line.substr(0, line.find(';'));
}

class ManyLoginsTest : public ::testing::Test {
protected:
    ManyLoginsTest()
        : server_(startServer({"--rate-limit", "1000000"}, {{"DEMO_PASSWORD_1", std::string(kPassword)}})) {}

    // One login on `connection` (made anew when it has none or the server closed it); a login
    // answered "busy" (503: the hashing queue is full) is sent again after a pause. Its
    // session cookie, or empty when it did not succeed within a few hundred tries.
    std::string loginOn(std::unique_ptr<Connection>& connection) {
        for (int attempt = 0; attempt < 300; ++attempt) {
            if (!connection) connection = std::make_unique<Connection>(server_.port);
            std::optional<HTTPReply> reply;
            if (connection->send(loginRequest(server_.port))) reply = connection->readReply(ReplyTo::request, 10s);
            if (!reply) {
                connection.reset();
                continue;
            }
            if (reply->status != 503) return sessionOf(*reply);
            std::this_thread::sleep_for(20ms);
        }
        return {};
    }

    std::string loginOnce() {
        std::unique_ptr<Connection> connection;
        return loginOn(connection);
    }

    // Logs in `count` times over several connections at once, two per hashing worker, each
    // sending its next login as soon as the last is answered. How many succeeded.
    int loginMany(int count) {
        const unsigned connections = std::min(16u, 2 * usableCPUCount());
        std::atomic<int> taken{0}, succeeded{0};
        std::vector<std::thread> clients;
        for (unsigned c = 0; c < connections; ++c) {
            clients.emplace_back([&] {
                std::unique_ptr<Connection> connection;
                while (taken.fetch_add(1) < count)
                    if (!loginOn(connection).empty()) ++succeeded;
            });
        }
        for (auto& client : clients) client.join();
        return succeeded.load();
    }

    int dashboardStatus(const std::string& cookie, std::string* location) {
        const auto reply = httpRequest(server_.port, "GET", "/dashboard?user=bvrelnik", {{"Cookie", cookie}});
        if (!reply) return 0;
        *location = reply->header("Location");
        return reply->status;
    }

    RunningServer server_;
};

TEST_F(ManyLoginsTest, AThousandLoginsEndTheOldestSessionAndLeaveMemoryFlat) {
    const std::string first = loginOnce();
    ASSERT_FALSE(first.empty());
    std::string location;
    ASSERT_EQ(dashboardStatus(first, &location), 200);

    // The first few dozen logins have put every hashing worker to work and grown what a login
    // grows once; what the rest add is the sessions' share.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(loginMany(39), 39);
    const long before = residentKiB(server_.process->pid());
    ASSERT_GT(before, 0);
    ASSERT_EQ(loginMany(960), 960);
    const std::string newest = loginOnce();  // the thousandth, after every other
    ASSERT_FALSE(newest.empty());
    const long after = residentKiB(server_.process->pid());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(dashboardStatus(first, &location), 303);
    EXPECT_EQ(location, "/login");
    EXPECT_EQ(dashboardStatus(newest, &location), 200);
    if (kResidentSizeTells) {
        EXPECT_LT(after - before, 1024) << "resident " << before << " KiB after 40 logins, " << after
                                        << " KiB after 1001";
    }
    std::cout << "[ figures  ] 1000 logins in " << seconds << " s; resident " << before << " KiB after 40, " << after
              << " KiB after 1001\n";
    RecordProperty("resident_growth_KiB", std::to_string(after - before));
    EXPECT_TRUE(server_.process->running());
}

}  // namespace
}  // namespace lumara::test
