// writeAll: lines reach a slow reader whole, and a reader that is gone or a bad descriptor costs
// the line, never the process.
#include "log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

namespace lumara {
namespace {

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

}  // namespace
}  // namespace lumara
