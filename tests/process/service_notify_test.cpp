// The server as a systemd service of Type=notify, with a datagram socket of the test's own as
// NOTIFY_SOCKET: READY=1 once it listens, the rate reports as STATUS=, keep-alives when
// WATCHDOG_USEC asks for them and none while it is stopped; and nothing at all without
// NOTIFY_SOCKET.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/http_client.h"

namespace lumara::test {
namespace {

class ServiceNotifyTest : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/lumara-notify-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/notify";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    void TearDown() override {
        close(fd_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    /// The datagrams that arrive within `within`.
    std::vector<std::string> receive(std::chrono::milliseconds within) {
        std::vector<std::string> messages;
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
            pollfd readable{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            if (poll(&readable, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            char buffer[4096];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) messages.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return messages;
    }
    /// Receives until a datagram beginning with `prefix` arrives, at most `within`; that one.
    std::string receiveStarting(const std::string& prefix, std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline)
            for (const std::string& message : receive(100ms))
                if (message.starts_with(prefix)) return message;
        return "";
    }

    std::string dir_, path_;
    int fd_ = -1;
};

int count(const std::vector<std::string>& messages, const std::string& message) {
    int n = 0;
    for (const std::string& m : messages) n += m == message ? 1 : 0;
    return n;
}

TEST_F(ServiceNotifyTest, ReadyWhenListeningThenRateStatusAndKeepAlivesWhileRunning) {
    const std::uint16_t port = freeTCPPort();
    LumaraProcess server({"--port", std::to_string(port)}, {{"NOTIFY_SOCKET", path_}, {"WATCHDOG_USEC", "300000"}});
    const std::string ready = receiveStarting("READY=1", 10s);
    ASSERT_EQ(ready, "READY=1\nSTATUS=Listening on port " + std::to_string(port) + " (limit: 3000)");
    // Ready means listening, and both monitors have said how they fared.
    EXPECT_TRUE(canConnect("127.0.0.1", port, 1s));
    EXPECT_TRUE(server.waitForErr(" TCP ", 1s) && server.waitForErr(" UDP ", 1s)) << server.err();

    for (int i = 0; i < 2; ++i) ASSERT_TRUE(httpRequest(port, "GET", "/"));
    // The next tick's report (two requests, and whatever reached the monitors meanwhile).
    const std::string status = receiveStarting("STATUS=Rate: ", 3s);
    EXPECT_TRUE(status.ends_with(" packets/sec (limit: 3000)")) << status;
    EXPECT_GE(std::stoi(status.substr(std::strlen("STATUS=Rate: "))), 2) << status;

    // A keep-alive every 100 ms: many within a second and a half.
    EXPECT_GE(count(receive(1500ms), "WATCHDOG=1"), 5);
    // None while the process is stopped; they come again once it goes on.
    ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
    receive(200ms);  // what was under way
    EXPECT_EQ(count(receive(1000ms), "WATCHDOG=1"), 0);
    ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
    EXPECT_GE(count(receive(1500ms), "WATCHDOG=1"), 5);
    EXPECT_TRUE(server.running());
}

TEST_F(ServiceNotifyTest, NothingWithoutNotifySocketNoKeepAlivesForAnotherProcess) {
    struct Case {
        const char* label;
        bool notifySocket;
        bool otherWatchdogPid;
        bool ready;
    };
    const Case cases[] = {
        {"no NOTIFY_SOCKET", false, false, false},
        {"WATCHDOG_PID of another process", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::pair<std::string, std::string>> env = {{"WATCHDOG_USEC", "300000"}};
        if (c.notifySocket) env.emplace_back("NOTIFY_SOCKET", path_);
        if (c.otherWatchdogPid) env.emplace_back("WATCHDOG_PID", std::to_string(getpid()));
        RunningServer server = startServer({}, env);
        ASSERT_TRUE(httpRequest(server.port, "GET", "/"));
        const std::vector<std::string> messages = receive(1500ms);  // a tick and many watchdog periods
        EXPECT_EQ(count(messages, "WATCHDOG=1"), 0);
        if (!c.ready) {
            EXPECT_TRUE(messages.empty()) << messages.front();
        } else {
            ASSERT_FALSE(messages.empty());
            EXPECT_TRUE(messages.front().starts_with("READY=1\n")) << messages.front();
        }
        EXPECT_TRUE(server.process->running());
    }
}

}  // namespace
}  // namespace lumara::test
