// writeAll: lines reach a slow reader whole, and a reader that is gone or a bad descriptor costs
// the line, never the process. The logger: lines whole and in order from many threads, a reader
// that stalls costs the lines beyond the queue's bound (and says so), never the caller, and
// dying writes one last line however many threads die, and ends the process even when that
// line cannot be written.
#include "base/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/pipes.h"

namespace lumara {
namespace {

using namespace std::chrono_literals;

void onAlarm(int) {}

TEST(LogTest, WriteAllContinuesPartialWritesAndInterruptions) {
    // A line far larger than the pipe, read slowly while a timer interrupts the writer: the
    // writes come back short or with EINTR, and every byte still arrives in order.
    struct sigaction action {};
    action.sa_handler = onAlarm;  // no SA_RESTART: a blocked write is interrupted
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    itimerval every{{0, 100}, {0, 100}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string line;
    for (int i = 0; line.size() < 400'000; ++i) line += std::to_string(i) + ",";
    std::string received;
    std::thread reader([&] {
        char chunk[4096];
        for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) != 0;) {
            if (n < 0) continue;  // EINTR, here too
            received.append(chunk, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(1000));
        }
    });
    writeAll(fds[1], line);
    close(fds[1]);
    reader.join();
    close(fds[0]);

    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(received.size(), line.size());
    EXPECT_TRUE(received == line);
}

TEST(LogTest, ANonBlockingDescriptorThatFillsUpGetsTheWholeLine) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    const std::string line(300'000, 'n');  // several times what the pipe holds
    std::string received;
    std::thread reader([&] {
        char chunk[4096];
        for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) != 0;) {
            if (n < 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));  // empty for now
                continue;
            }
            received.append(chunk, static_cast<std::size_t>(n));
        }
    });
    writeAll(fds[1], line);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(received.size(), line.size());
}

TEST(LogTest, AWriteThatCannotSucceedIsDropped) {
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);  // the reader is gone: EPIPE
    writeAll(fds[1], "lost line\n");
    writeAll(fds[1], std::string(1'000'000, 'x'));
    close(fds[1]);
    writeAll(fds[1], "closed descriptor\n");  // EBADF
    const int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    writeAll(readOnly, "read-only descriptor\n");
    close(readOnly);
    std::signal(SIGPIPE, previous);
    SUCCEED();  // returned, and the process is still here
}

// ---- the logger

constexpr std::size_t kStampLength = 20;  // "YYYY/MM/DD hh:mm:ss "

/// The messages of the log lines in `text`; fails the test on a line without its stamp.
std::vector<std::string> messagesOf(const std::string& text) {
    std::vector<std::string> messages;
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "a last line without its newline";
    for (const std::string& line : test::linesOf(text)) {
        EXPECT_TRUE(test::hasLogStamp(line)) << line;
        if (test::hasLogStamp(line)) messages.push_back(line.substr(kStampLength));
    }
    return messages;
}

std::string dropNotice(std::size_t dropped) {
    return "Warning: " + std::to_string(dropped) + " log lines dropped: standard error did not take them";
}

TEST(LoggerTest, LinesFromManyThreadsComeOutWholeAndInOrder) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    test::PipeReader reader(fds[0]);
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    // Line i of a thread carries i * 37 % 5000 bytes of its thread's letter: lengths up to past
    // what a pipe takes in one atomic write, and any mixing of two lines shows.
    const auto padding = [](int thread, int i) {
        return std::string(static_cast<std::size_t>(i * 37 % 5000), static_cast<char>('a' + thread));
    };
    {
        Logger logger(fds[1], {100'000, 64 * 1024 * 1024});  // room for all: nothing is dropped
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < kLines; ++i)
                    logger.log(std::to_string(t) + " " + std::to_string(i) + " " + padding(t, i));
            });
        }
        for (std::thread& thread : threads) thread.join();
    }  // the logger writes everything queued before it goes
    close(fds[1]);
    const std::vector<std::string> messages = messagesOf(reader.untilEnd());
    close(fds[0]);

    int next[kThreads] = {};
    for (const std::string& message : messages) {
        const std::size_t space = message.find(' ');
        const std::size_t second = message.find(' ', space + 1);
        ASSERT_NE(second, std::string::npos) << message.substr(0, 80);
        const int t = std::stoi(message.substr(0, space));
        const int i = std::stoi(message.substr(space + 1, second - space - 1));
        ASSERT_TRUE(t >= 0 && t < kThreads) << message.substr(0, 80);
        EXPECT_EQ(i, next[t]) << "thread " << t;  // each thread's lines in the order it logged them
        EXPECT_TRUE(message.substr(second + 1) == padding(t, i)) << "thread " << t << " line " << i;
        next[t] = i + 1;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

TEST(LoggerTest, AStalledReaderCostsTheLinesBeyondTheBoundNeverTheCaller) {
    struct Case {
        const char* label;
        LogQueueBound bound;
        std::size_t queued;  // lines the bound takes; the logging thread may hold one more
    };
    const Case cases[] = {
        {"bound in lines", {4, 1024 * 1024}, 4},
        {"bound in bytes", {1000, 100}, 3},  // "line 0" to "line 3" are 27 bytes each
    };
    constexpr std::size_t kLogged = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const std::size_t filler = test::fillPipe(fds[1]);
        auto logger = std::make_unique<Logger>(fds[1], c.bound);
        // Nobody reads yet: every call still returns, and the test goes on.
        for (std::size_t i = 0; i < kLogged; ++i) logger->log("line " + std::to_string(i));
        std::string text;
        {
            test::PipeReader reader(fds[0]);
            ASSERT_TRUE(logger->flush(5s));
            logger->log("after");
            ASSERT_TRUE(logger->flush(5s));
            logger.reset();
            close(fds[1]);
            text = reader.untilEnd();
        }
        close(fds[0]);
        ASSERT_GE(text.size(), filler);
        EXPECT_EQ(text.find_first_not_of('.'), filler);
        const std::vector<std::string> messages = messagesOf(text.substr(filler));

        // The lines that got in, in order; one line telling how many did not, in their place; and
        // what came after, once the reader read again.
        ASSERT_GE(messages.size(), c.queued + 2);
        const std::size_t written = messages.size() - 2;
        EXPECT_LE(written, c.queued + 1);
        for (std::size_t i = 0; i < written; ++i) EXPECT_EQ(messages[i], "line " + std::to_string(i));
        EXPECT_EQ(messages[written], dropNotice(kLogged - written));
        EXPECT_EQ(messages.back(), "after");
    }
}

// A log stamp, as a death test's pattern.
const std::string kStampPattern = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Exactly the log lines given, each stamped: a death test's pattern over all it wrote.
std::string exactly(const std::string& lines) {
    std::string pattern = "^";
    for (const std::string& line : test::linesOf(lines)) pattern += kStampPattern + line + "\n";
    return pattern + "$";
}

/// Points standard error at a pipe whose buffer is full and that nobody reads; returns the
/// pipe's read end.
int stallStandardError() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::_Exit(3);
    test::fillPipe(fds[1]);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    return fds[0];
}

class DieTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DieTest, OneLastLineHoweverManyThreadsDie) {
    EXPECT_EXIT(
        {
            constexpr int kThreads = 16;
            std::latch start(kThreads);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    start.arrive_and_wait();
                    die("CRITICAL: caller " + std::to_string(t));
                });
            }
            for (std::thread& thread : threads) thread.join();  // never: the process ends first
        },
        testing::ExitedWithCode(1), exactly("CRITICAL: caller [0-9]+"));
}

TEST_F(DieTest, TheLinesQueuedBeforeComeFirst) {
    EXPECT_EXIT(
        {
            logLine("first");
            logLine("second");
            die("last");
        },
        testing::ExitedWithCode(1), exactly("first\nsecond\nlast"));
}

TEST_F(DieTest, AFullQueueStillTakesTheLastLine) {
    // Standard error stalls on the first line while far more lines are logged than the queue
    // holds: 1024 wait, 79 are dropped (80 should the logging thread be slow to take the first).
    // Then it is pointed back at the test's capture, die queues its line behind the full queue,
    // and a moment later the stalled pipe is emptied, the first line with it. The queued lines
    // come out, then how many were dropped, then the last line.
    EXPECT_EXIT(
        {
            const int captured = dup(STDERR_FILENO);
            const int stalled = stallStandardError();
            constexpr std::size_t kLogged = kLogQueueBound.lines + 80;
            logLine("line 0");
            std::this_thread::sleep_for(50ms);  // the logging thread takes it and stalls
            for (std::size_t i = 1; i < kLogged; ++i) logLine("line " + std::to_string(i));
            dup2(captured, STDERR_FILENO);
            std::thread([stalled] {
                std::this_thread::sleep_for(100ms);
                char chunk[65536];
                while (read(stalled, chunk, sizeof chunk) > 0) {}
            }).detach();
            die("CRITICAL: last");
        },
        testing::ExitedWithCode(1),
        "^(" + kStampPattern + "line [0-9]+\n)+" + kStampPattern +
            "Warning: (79|80) log lines dropped: standard error did not take them\n" + kStampPattern +
            "CRITICAL: last\n$");
}

TEST_F(DieTest, AStalledReaderCannotHoldTheEndBack) {
    // Nothing can be written: the process still ends, within kLastLinesWait of die.
    EXPECT_EXIT(
        {
            stallStandardError();
            logLine("queued");
            std::thread([] { die("CRITICAL: from a thread"); }).detach();
            die("CRITICAL: from the test");
        },
        testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace lumara
