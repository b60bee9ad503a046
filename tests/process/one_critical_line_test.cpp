// Many connections over the rate limit at once: the process ends with status 1 after exactly one
// CRITICAL line, however many of its threads find the limit crossed.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/http_client.h"
#include "support/pipes.h"

namespace lumara::test {
namespace {

TEST(OneCriticalLineTest, ManyConnectionsOverTheLimitAtOnce) {
    constexpr int kClients = 32;
    constexpr int kRequestsEach = 4;
    std::string requests;
    for (int i = 0; i < kRequestsEach; ++i) requests += "GET /static/style.css HTTP/1.1\r\nHost: a\r\n\r\n";
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        RunningServer server = startServer({"--rate-limit", "5"});
        std::vector<std::unique_ptr<Connection>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<Connection>(server.port));
            ASSERT_TRUE(clients.back()->connected());
        }
        std::latch start(kClients);
        std::vector<std::thread> threads;
        for (auto& client : clients) {
            threads.emplace_back([&start, &requests, c = client.get()] {
                start.arrive_and_wait();
                c->send(requests);
                c->readAll(5s);  // until the end of the process closes the connection
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(server.process->waitExit(), 1);

        const std::string err = server.process->err();
        int critical = 0;
        for (const std::string& line : linesOf(err)) {
            if (line.find("CRITICAL") == std::string::npos) continue;
            ++critical;
            EXPECT_TRUE(hasLogStamp(line)) << line;
            EXPECT_EQ(line.substr(20), "CRITICAL: request rate exceeded 5 req/s - shutting down");
        }
        EXPECT_EQ(critical, 1) << err;
    }
}

}  // namespace
}  // namespace lumara::test
