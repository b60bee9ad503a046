// The server's standard error as systemd's journal stream: each log line carries its priority
// ("<2>" for the CRITICAL line, "<6>" for the monitors' lines); with JOURNAL_STREAM naming
// another file, or unset, the lines are as they always were.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/http_client.h"
#include "support/pipes.h"

namespace lumara::test {
namespace {

/// The whole content of the file open on `fd`.
std::string contentOf(int fd) {
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, chunk, sizeof chunk, at);
        if (n <= 0) return text;
        text.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
}

TEST(JournalPrioritiesTest, PrefixedOnlyWhenStandardErrorIsTheNamedStream) {
    enum class Named { itsStandardError, anotherFile, nothing };
    for (const Named named : {Named::itsStandardError, Named::anotherFile, Named::nothing}) {
        SCOPED_TRACE(static_cast<int>(named));
        char path[] = "/tmp/lumara-stderr-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        unlink(path);
        struct stat file {};
        ASSERT_EQ(fstat(fd, &file), 0);
        std::vector<std::pair<std::string, std::string>> env;
        const std::uintmax_t inode = file.st_ino + (named == Named::anotherFile ? 1 : 0);
        if (named != Named::nothing)
            env.emplace_back("JOURNAL_STREAM", std::to_string(file.st_dev) + ":" + std::to_string(inode));

        RunningServer server = startServer({"--rate-limit", "0"}, env, {StandardError::To::descriptor, fd});
        EXPECT_FALSE(httpRequest(server.port, "GET", "/"));  // over the limit: no answer
        EXPECT_EQ(server.process->waitExit(), 1);
        const std::vector<std::string> lines = linesOf(contentOf(fd));
        close(fd);

        const std::string critical = "CRITICAL: request rate exceeded 0 req/s - shutting down";
        ASSERT_FALSE(lines.empty());
        // The monitors may or may not have logged before the end, and only a retried start
        // logs nothing else: every line is a log line, the last one the CRITICAL line.
        for (const std::string& line : lines) {
            const bool journal = named == Named::itsStandardError;
            const std::size_t stampAt = journal ? 3 : 0;
            ASSERT_TRUE(hasLogStamp(line.substr(stampAt))) << line;
            if (!journal) continue;
            // A monitor whose port is taken on this machine logs a Warning line.
            const std::string message = line.substr(stampAt + 20);
            const char* expected = message.starts_with("CRITICAL")  ? "<2>"
                                   : message.starts_with("Warning") ? "<4>"
                                                                    : "<6>";
            EXPECT_EQ(line.substr(0, 3), expected) << line;
        }
        EXPECT_TRUE(lines.back().ends_with(critical)) << lines.back();
        EXPECT_EQ(lines.back().size(), (named == Named::itsStandardError ? 3 : 0) + 20 + critical.size());
    }
}

}  // namespace
}  // namespace lumara::test
