// The port monitors in the running server, on the real ports 80 and 53 (root only): connections
// closed at once, datagrams unanswered, one count with HTTP, floods ending the process, and a
// port held by someone else costing only its monitor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/child_process.h"
#include "support/http_client.h"

namespace lumara::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kTCPPort = 80;
constexpr std::uint16_t kUDPPort = 53;
const std::string kTCPActive = "🔍 TCP attack monitor active on :80";
const std::string kUDPActive = "🔍 UDP attack monitor active on :53";

std::string attackLine(std::int64_t count, std::int64_t limit) {
    return "CRITICAL: attack detected - " + std::to_string(count) + " packets/sec exceeded limit of " +
           std::to_string(limit) + " - SHUTTING DOWN";
}

/// Why the test cannot run here, or empty.
std::string whyNot(bool needsTCP, bool needsUDP) {
    if (!isRoot()) return "needs root to open ports 80 and 53";
    if (needsTCP && tcpPortTaken(kTCPPort)) return "TCP port 80 is taken on this machine";
    if (needsUDP && udpPortTaken(kUDPPort)) return "UDP port 53 is taken on this machine";
    return {};
}

/// A datagram socket aimed at `host`:53.
class UDPClient {
public:
    explicit UDPClient(const std::string& host = "127.0.0.1") {
        v6_ = host.find(':') != std::string::npos;
        fd_ = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (v6_) {
            to6_.sin6_family = AF_INET6;
            to6_.sin6_port = htons(kUDPPort);
            inet_pton(AF_INET6, host.c_str(), &to6_.sin6_addr);
        } else {
            to4_.sin_family = AF_INET;
            to4_.sin_port = htons(kUDPPort);
            inet_pton(AF_INET, host.c_str(), &to4_.sin_addr);
        }
    }
    ~UDPClient() { ::close(fd_); }
    UDPClient(const UDPClient&) = delete;
    UDPClient& operator=(const UDPClient&) = delete;

    bool send() {
        const char datagram[] = "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00";  // looks like a DNS query
        const auto* to = v6_ ? reinterpret_cast<const sockaddr*>(&to6_) : reinterpret_cast<const sockaddr*>(&to4_);
        const socklen_t length = v6_ ? sizeof to6_ : sizeof to4_;
        return ::sendto(fd_, datagram, sizeof datagram - 1, 0, to, length) > 0;
    }
    bool receivesWithin(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
    }

private:
    int fd_ = -1;
    bool v6_ = false;
    sockaddr_in to4_{};
    sockaddr_in6 to6_{};
};

/// A socket that holds a monitor's port on every interface of both families.
class PortHolder {
public:
    PortHolder(int type, std::uint16_t port) {
        fd_ = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
        const int off = 0;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        if (type == SOCK_STREAM) {
            // As any server would: connections the monitor closed linger in TIME_WAIT on port 80.
            const int on = 1;
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        }
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                (type != SOCK_STREAM || ::listen(fd_, 8) == 0);
    }
    ~PortHolder() { ::close(fd_); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

/// One event, counted before the next one starts: 'T' a TCP connection to :80 (the monitor
/// closes it once counted), 'U' a datagram to :53 (no sign comes back, so a moment is given
/// for it), 'H' an HTTP request, which must be answered.
void event(char kind, std::uint16_t httpPort) {
    if (kind == 'T') {
        Connection client(kTCPPort);
        EXPECT_TRUE(client.connected());
        EXPECT_TRUE(client.closedByPeer(1s));
    } else if (kind == 'U') {
        EXPECT_TRUE(UDPClient().send());
        std::this_thread::sleep_for(10ms);
    } else {
        EXPECT_TRUE(httpRequest(httpPort, "GET", "/").has_value()) << "an HTTP request within the limit";
    }
}

/// Waits until the standard error, from `from` on, holds `needle`; its position or nothing.
std::optional<std::size_t> waitForErrFrom(LumaraProcess& process, std::size_t from, std::string_view needle,
                                          std::chrono::milliseconds timeout = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::size_t at = process.err().find(needle, from);
        if (at != std::string::npos) return at;
        if (std::chrono::steady_clock::now() >= deadline || !process.running()) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

/// Sum of the counts the reset task reported in `log`.
std::int64_t reportedTotal(std::string_view log) {
    const std::string_view marker = "📊 Rate: ";
    std::int64_t total = 0;
    for (std::size_t at = log.find(marker); at != std::string_view::npos; at = log.find(marker, at + 1)) {
        total += std::stoll(std::string(log.substr(at + marker.size(), 20)));
    }
    return total;
}

/// Waits until the reset task has reported `expected` events in all; the total then.
std::int64_t waitForReportedTotal(LumaraProcess& process, std::int64_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + 4s;
    while (reportedTotal(process.err()) < expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return reportedTotal(process.err());
}

/// Lines up the test with a fresh window: one event of `kind`, then the tick that reports and
/// clears it. The next tick is then almost a second away. The wall clock is also kept away
/// from the end of a second, so that no HTTP request of the events that follow starts a window
/// of its own; only the first may, when the tick was in the second before, which is harmless
/// if that first event is an HTTP request. So sequences that hold one must begin with one.
void startOfWindow(LumaraProcess& process, char kind, std::uint16_t httpPort) {
    const std::size_t from = process.err().size();
    event(kind, httpPort);
    ASSERT_TRUE(waitForErrFrom(process, from, "📊 Rate: 1 packets/sec")) << process.err();
    const auto now = std::chrono::system_clock::now();
    const auto intoSecond = now - std::chrono::floor<std::chrono::seconds>(now);
    if (intoSecond > 900ms) std::this_thread::sleep_for(1s - intoSecond + 5ms);
}

/// Starts the server and waits for both monitors' first line. Empty when a monitor could not
/// open its port (someone took it after the check).
std::optional<RunningServer> startWithMonitors(std::vector<std::string> args) {
    RunningServer server = startServer(std::move(args));
    if (!server.process->waitForErr(kTCPActive) || !server.process->waitForErr(kUDPActive)) return std::nullopt;
    return server;
}

TEST(MonitorProcessTest, TcpConnectionIsClosedAtOnceAndCounted) {
    if (const std::string why = whyNot(true, true); !why.empty()) GTEST_SKIP() << why;
    auto server = startWithMonitors({});
    if (!server) GTEST_SKIP() << "a monitor port was taken meanwhile";
    for (const std::string host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        Connection client(kTCPPort, host);  // and sends nothing
        ASSERT_TRUE(client.connected());
        EXPECT_TRUE(client.closedByPeer(1s));
        EXPECT_EQ(client.readAll(100ms), "");
    }
    EXPECT_EQ(waitForReportedTotal(*server->process, 2), 2) << server->process->err();
    EXPECT_TRUE(server->process->running());
}

TEST(MonitorProcessTest, DatagramsGetNoReplyAndEachCounts) {
    if (const std::string why = whyNot(true, true); !why.empty()) GTEST_SKIP() << why;
    auto server = startWithMonitors({});
    if (!server) GTEST_SKIP() << "a monitor port was taken meanwhile";
    UDPClient v4("127.0.0.1");
    UDPClient v6("::1");
    ASSERT_TRUE(v4.send());
    ASSERT_TRUE(v6.send());
    ASSERT_TRUE(v4.send());
    EXPECT_FALSE(v4.receivesWithin(300ms));
    EXPECT_FALSE(v6.receivesWithin(1ms));
    EXPECT_EQ(waitForReportedTotal(*server->process, 3), 3) << server->process->err();
    EXPECT_TRUE(server->process->running());
}

TEST(MonitorProcessTest, EventsOverTheLimitEndTheProcess) {
    struct Case {
        std::string limit;
        std::string events;  // sent in this order within one window; the last one crosses the limit
        std::string line;
    };
    const Case cases[] = {
        {"3", "UUUU", attackLine(4, 3)},
        {"3", "TTTT", attackLine(4, 3)},
        {"3", "HHTU", attackLine(4, 3)},  // HTTP, TCP and UDP add to one count
        {"3", "HTUH", "CRITICAL: request rate exceeded 3 req/s - shutting down"},
        {"0", "T", attackLine(1, 0)},
        {"-2", "U", attackLine(1, -2)},
    };
    if (const std::string why = whyNot(true, true); !why.empty()) GTEST_SKIP() << why;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit + " " + c.events);
        auto server = startWithMonitors({"--rate-limit", c.limit});
        if (!server) GTEST_SKIP() << "a monitor port was taken meanwhile";
        LumaraProcess& process = *server->process;
        if (c.events.size() > 1) startOfWindow(process, 'U', server->port);
        for (std::size_t i = 0; i + 1 < c.events.size(); ++i) event(c.events[i], server->port);
        EXPECT_TRUE(process.running()) << "ended before the limit: " << process.err();
        const char last = c.events.back();
        if (last == 'H') {
            EXPECT_FALSE(httpRequest(server->port, "GET", "/", {}, {}, "127.0.0.1").has_value());
        } else {
            event(last, server->port);
        }
        EXPECT_EQ(process.waitExit(3s), 1);
        EXPECT_NE(process.err().find(c.line + "\n"), std::string::npos) << process.err();
        EXPECT_EQ(process.err().find("📊 Rate:"), process.err().rfind("📊 Rate:", process.err().size()))
            << "one report, the one before the window: " << process.err();
    }
}

TEST(MonitorProcessTest, HeldPortCostsOnlyItsMonitor) {
    struct Case {
        bool holdTCP;
        std::string warning;
        std::string othersActive;
        char otherEvent;
    };
    const Case cases[] = {
        {true, "Warning: TCP monitor on :80 failed: listen tcp :80: bind: address already in use\n", kUDPActive, 'U'},
        {false, "Warning: UDP monitor on :53 failed: listen udp :53: bind: address already in use\n", kTCPActive, 'T'},
    };
    if (const std::string why = whyNot(true, true); !why.empty()) GTEST_SKIP() << why;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        PortHolder holder(c.holdTCP ? SOCK_STREAM : SOCK_DGRAM, c.holdTCP ? kTCPPort : kUDPPort);
        if (!holder.held()) GTEST_SKIP() << "the port was taken meanwhile";
        RunningServer server = startServer({"--rate-limit", "3"});
        LumaraProcess& process = *server.process;
        ASSERT_TRUE(process.waitForErr(c.warning)) << process.err();
        if (!process.waitForErr(c.othersActive)) GTEST_SKIP() << "the other port was taken meanwhile";
        // HTTP goes on, and the other monitor still counts into the same limit.
        startOfWindow(process, c.otherEvent, server.port);
        event('H', server.port);
        event(c.otherEvent, server.port);
        event(c.otherEvent, server.port);
        EXPECT_TRUE(process.running()) << process.err();
        event(c.otherEvent, server.port);
        EXPECT_EQ(process.waitExit(3s), 1);
        EXPECT_NE(process.err().find(attackLine(4, 3) + "\n"), std::string::npos) << process.err();
    }
}

TEST(MonitorProcessTest, DefaultLimitEndsAtConnection3001) {
    if (const std::string why = whyNot(true, true); !why.empty()) GTEST_SKIP() << why;
    auto server = startWithMonitors({});
    if (!server) GTEST_SKIP() << "a monitor port was taken meanwhile";
    LumaraProcess& process = *server->process;
    startOfWindow(process, 'T', server->port);
    int connected = 0;
    for (int i = 0; i < 3001; ++i) {
        Connection client(kTCPPort);
        if (!client.connected()) break;
        ++connected;
    }
    EXPECT_EQ(connected, 3001) << "all within one window: " << process.err();
    EXPECT_EQ(process.waitExit(3s), 1);
    EXPECT_NE(process.err().find(attackLine(3001, 3000) + "\n"), std::string::npos) << process.err();
}

}  // namespace
}  // namespace lumara::test
