// The listener's pure parts: port texts, which accept errors pass, the back-off sequence and
// its log line.
#include "server/io/listener.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace lumara {
namespace {

using namespace std::chrono_literals;

TEST(ParsePortTest, NumbersSignsAndErrors) {
    struct Case {
        std::string_view text;
        std::uint16_t port;
        std::string_view error;
    };
    const Case cases[] = {
        {"", 0, ""},
        {"8080", 8080, ""},
        {"+80", 80, ""},
        {"-", 0, ""},
        {"-0", 0, ""},
        {"065535", 65535, ""},
        {"65536", 0, "listen tcp: address 65536: invalid port"},
        {"-1", 0, "listen tcp: address -1: invalid port"},
        {"http", 0, "listen tcp: lookup tcp/http: unknown port"},
        {"1:2", 0, "listen tcp: address :1:2: too many colons in address"},
        {"[1", 0, "listen tcp: address :[1: unexpected '[' in address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Result<std::uint16_t> port = parsePort(c.text);
        EXPECT_EQ(port.error(), c.error);
        if (port) {
            EXPECT_EQ(*port, c.port);
        }
    }
}

TEST(AcceptBackOffTest, DoublesFromFiveMillisecondsToOneSecond) {
    std::vector<std::string> pauses;
    std::chrono::milliseconds pause = 0ms;
    for (int i = 0; i < 11; ++i) {
        pause = nextAcceptPause(pause);
        pauses.push_back(formatPause(pause));
    }
    EXPECT_EQ(pauses, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s",
                                                "1s", "1s"}));
    EXPECT_EQ(formatPause(2s), "2s");
    EXPECT_EQ(formatPause(1500ms), "1500ms");
}

TEST(AcceptBackOffTest, LoopsSharingOneListenerLogOneSequence) {
    using Clock = AcceptBackoff::Clock;
    AcceptBackoff backoff;
    const Clock::time_point start{};
    // Three loops fail at once: the first logs 5 ms, the others wait out the same pause.
    const auto first = backoff.failed(start + 1ms);
    EXPECT_EQ(first.logged, 5ms);
    EXPECT_EQ(first.until, start + 6ms);
    for (const auto at : {start + 1ms, start + 5ms}) {
        const auto joined = backoff.failed(at);
        EXPECT_EQ(joined.logged, 0ms);
        EXPECT_EQ(joined.until, start + 6ms);
    }
    // Once it has passed, the next failure (of any loop) doubles it, and the others join that.
    const auto second = backoff.failed(start + 6ms);
    EXPECT_EQ(second.logged, 10ms);
    EXPECT_EQ(second.until, start + 16ms);
    EXPECT_EQ(backoff.failed(start + 6ms).logged, 0ms);
    // A successful accept by any loop starts again from 5 ms, also within a running pause.
    backoff.succeeded();
    const auto again = backoff.failed(start + 7ms);
    EXPECT_EQ(again.logged, 5ms);
    EXPECT_EQ(again.until, start + 12ms);
    // Far apart, failures keep doubling up to 1 s.
    std::vector<std::string> pauses;
    Clock::time_point at = again.until;
    for (int i = 0; i < 9; ++i) {
        const auto pause = backoff.failed(at);
        pauses.push_back(formatPause(pause.logged));
        at = pause.until;
    }
    EXPECT_EQ(pauses,
              (std::vector<std::string>{"10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"}));
}

TEST(AcceptBackOffTest, TemporaryErrorsAndTheLogLine) {
    using boost::system::error_code;
    using boost::system::system_category;
    for (const int temporary : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNRESET})
        EXPECT_TRUE(isTemporaryAcceptError(error_code(temporary, system_category()))) << temporary;
    for (const int permanent : {EBADF, EINVAL, ENOTSOCK})
        EXPECT_FALSE(isTemporaryAcceptError(error_code(permanent, system_category()))) << permanent;

    const boost::asio::ip::tcp::endpoint any6(boost::asio::ip::address_v6::any(), 8080);
    const boost::asio::ip::tcp::endpoint any4(boost::asio::ip::address_v4::any(), 80);
    EXPECT_EQ(acceptErrorLine(any6, error_code(EMFILE, system_category()), 5ms),
              "http: Accept error: accept tcp [::]:8080: accept4: too many open files; retrying in 5ms");
    EXPECT_EQ(acceptFailureText(any4, error_code(EBADF, system_category())),
              "accept tcp 0.0.0.0:80: accept4: bad file descriptor");
}

}  // namespace
}  // namespace lumara
