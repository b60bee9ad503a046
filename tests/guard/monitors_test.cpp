// The port monitors on free high ports of loopback: what they count, that they answer nothing,
// that a flood ends the process, and what a port that cannot be opened costs.
#include "guard/monitors.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/pipes.h"

namespace lumara {
namespace {

using namespace std::chrono_literals;

// The monitors' loops never return, so their threads, and the killer they count into, stay
// until the test program ends, as they do in the server.
RateKiller& lastingKiller(std::int64_t limit) {
    // Never destroyed (a monitor may still count into one at exit), yet always reachable.
    static std::mutex mu;
    static auto* killers = new std::vector<std::unique_ptr<RateKiller>>;
    std::scoped_lock lock(mu);
    return *killers->emplace_back(std::make_unique<RateKiller>(limit));
}

// What was written to standard error while `capture` caught it, once the logger has written
// every line logged so far.
std::string loggedInto(test::DescriptorCapture& capture) {
    flushLog(5s);
    return capture.end();
}

// Waits (bounded) until `killer` has counted `expected`; returns the count then.
std::int64_t waitForCount(RateKiller& killer, std::int64_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (killer.count() < expected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    // A moment more, so that anything counted beyond `expected` shows too.
    std::this_thread::sleep_for(20ms);
    return killer.count();
}

bool isV6(const std::string& host) { return host.find(':') != std::string::npos; }

/// A socket of `type` for talking to or holding `port` at `host` (empty: every interface,
/// dual-stack unless `v4Only`), bound when `bindIt`.
struct TestSocket {
    int fd = -1;
    sockaddr_storage address{};
    socklen_t length = 0;

    TestSocket(int type, const std::string& host, std::uint16_t port) {
        const bool v6 = host.empty() || isV6(host);
        fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            a->sin6_addr = in6addr_any;
            if (!host.empty()) inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            inet_pton(AF_INET, host.c_str(), &a->sin_addr);
            length = sizeof *a;
        }
    }
    ~TestSocket() {
        if (fd >= 0) ::close(fd);
    }
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;

    bool bindHere() { return ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0; }
    bool sendTo(std::size_t size) {
        const std::string datagram(size, 'x');
        return ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), length) ==
               static_cast<ssize_t>(size);
    }
    /// Whether anything arrives within `timeout`.
    bool receivesWithin(std::chrono::milliseconds timeout) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
    }
};

std::uint16_t freeUDPPort() {
    TestSocket probe(SOCK_DGRAM, "127.0.0.1", 0);
    probe.bindHere();
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(probe.fd, reinterpret_cast<sockaddr*>(&bound), &length);
    return ntohs(bound.sin_port);
}

/// Opens a monitor socket on a free port and runs its loop on a thread of its own.
std::uint16_t startTCPLoop(RateKiller& killer) {
    for (;;) {
        const std::uint16_t port = test::freeTCPPort();
        const Result<int> listener = listenTCP(port);
        if (!listener) continue;  // taken meanwhile
        std::thread([&killer, fd = *listener] { countConnections(killer, fd); }).detach();
        return port;
    }
}

std::uint16_t startUDPLoop(RateKiller& killer) {
    for (;;) {
        const std::uint16_t port = freeUDPPort();
        const Result<int> socket = listenUDP(port);
        if (!socket) continue;
        std::thread([&killer, fd = *socket] { countDatagrams(killer, fd); }).detach();
        return port;
    }
}

class MonitorsTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(MonitorsTest, TcpConnectionIsCountedAndClosedAtOnce) {
    RateKiller& killer = lastingKiller(3000);
    const std::uint16_t port = startTCPLoop(killer);
    // One dual-stack socket takes both families.
    std::int64_t expected = 0;
    for (const std::string host : {"127.0.0.1", "::1", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        test::Connection client(port, host);
        ASSERT_TRUE(client.connected());
        EXPECT_TRUE(client.closedByPeer(1s));
        EXPECT_EQ(client.readAll(100ms), "");  // nothing is ever written
        EXPECT_EQ(waitForCount(killer, ++expected), expected);
    }
}

TEST_F(MonitorsTest, EveryDatagramCountsAndNoneIsAnswered) {
    RateKiller& killer = lastingKiller(3000);
    const std::uint16_t port = startUDPLoop(killer);
    struct Case {
        std::string host;
        std::size_t size;
    };
    const Case cases[] = {
        {"127.0.0.1", 1},    {"::1", 1}, {"127.0.0.1", 0},  // an empty datagram is a successful receive too
        {"127.0.0.1", 1024},                                // fills the buffer exactly
        {"::1", 9000},  // longer than the buffer: delivered cut short, still a datagram
    };
    std::int64_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " " + std::to_string(c.size));
        TestSocket client(SOCK_DGRAM, c.host, port);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.sendTo(c.size));
        expected += 3;
        EXPECT_EQ(waitForCount(killer, expected), expected);
        EXPECT_FALSE(client.receivesWithin(50ms));
    }
}

TEST_F(MonitorsTest, FloodEndsTheProcess) {
    const std::string line = "CRITICAL: attack detected - 4 packets/sec exceeded limit of 3 - SHUTTING DOWN";
    EXPECT_EXIT(
        {
            RateKiller& killer = lastingKiller(3);
            const std::uint16_t port = startTCPLoop(killer);
            for (int i = 0; i < 4; ++i) test::Connection client(port);
            std::this_thread::sleep_for(3s);  // the process ends long before
        },
        testing::ExitedWithCode(1), line);
    EXPECT_EXIT(
        {
            RateKiller& killer = lastingKiller(3);
            TestSocket client(SOCK_DGRAM, "::1", startUDPLoop(killer));
            for (int i = 0; i < 4; ++i) client.sendTo(10);
            std::this_thread::sleep_for(3s);
        },
        testing::ExitedWithCode(1), line);
    // Datagrams and connections add to one count.
    EXPECT_EXIT(
        {
            RateKiller& killer = lastingKiller(3);
            TestSocket client(SOCK_DGRAM, "127.0.0.1", startUDPLoop(killer));
            client.sendTo(10);
            client.sendTo(10);
            waitForCount(killer, 2);
            const std::uint16_t port = startTCPLoop(killer);
            test::Connection first(port);
            waitForCount(killer, 3);
            test::Connection second(port);
            std::this_thread::sleep_for(3s);
        },
        testing::ExitedWithCode(1), line);
}

TEST_F(MonitorsTest, PortThatCannotBeOpenedCostsOnlyTheMonitor) {
    struct Case {
        bool tcp;
        std::string holder;  // address the test holds the port on; empty: every interface, both families
    };
    const Case cases[] = {{true, ""}, {true, "0.0.0.0"}, {false, ""}, {false, "0.0.0.0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tcp ? "tcp " : "udp ") + c.holder);
        const std::uint16_t port = c.tcp ? test::freeTCPPort() : freeUDPPort();
        TestSocket holder(c.tcp ? SOCK_STREAM : SOCK_DGRAM, c.holder, port);
        if (c.holder.empty()) {
            const int off = 0;
            ::setsockopt(holder.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        ASSERT_TRUE(holder.bindHere());
        if (c.tcp) {
            ASSERT_EQ(::listen(holder.fd, 8), 0);
        }

        RateKiller& killer = lastingKiller(3000);
        // Run it aside: a monitor that wrongly opened the port would never return.
        std::promise<void> returned;
        auto done = returned.get_future();
        test::DescriptorCapture standardError;
        std::thread([&killer, tcp = c.tcp, port, returned = std::move(returned)]() mutable {
            tcp ? monitorTCP(killer, port) : monitorUDP(killer, port);
            returned.set_value();
        }).detach();
        const bool ended = done.wait_for(3s) == std::future_status::ready;
        const std::string written = loggedInto(standardError);
        ASSERT_TRUE(ended) << written;

        const std::string p = std::to_string(port);
        const std::string expected =
            c.tcp ? "Warning: TCP monitor on :" + p + " failed: listen tcp :" + p + ": bind: address already in use\n"
                  : "Warning: UDP monitor on :" + p + " failed: listen udp :" + p + ": bind: address already in use\n";
        ASSERT_GE(written.size(), 20u);
        EXPECT_EQ(written.substr(20), expected);
        EXPECT_EQ(killer.count(), 0);
    }
}

TEST_F(MonitorsTest, MonitorAnnouncesItselfAndCounts) {
    for (const bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        RateKiller& killer = lastingKiller(3000);
        const std::uint16_t port = tcp ? test::freeTCPPort() : freeUDPPort();
        test::DescriptorCapture standardError;
        std::thread([&killer, tcp, port] { tcp ? monitorTCP(killer, port) : monitorUDP(killer, port); }).detach();
        // Until the monitor has its port, connections are refused and datagrams dropped.
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (killer.count() == 0 && std::chrono::steady_clock::now() < deadline) {
            if (tcp) {
                test::Connection client(port);
            } else {
                TestSocket(SOCK_DGRAM, "127.0.0.1", port).sendTo(1);
            }
            std::this_thread::sleep_for(5ms);
        }
        const std::string written = loggedInto(standardError);
        EXPECT_GE(killer.count(), 1);
        const std::string active = tcp ? "🔍 TCP attack monitor active on :" : "🔍 UDP attack monitor active on :";
        ASSERT_GE(written.size(), 20u);
        EXPECT_EQ(written.substr(20), active + std::to_string(port) + "\n");
    }
}

}  // namespace
}  // namespace lumara
