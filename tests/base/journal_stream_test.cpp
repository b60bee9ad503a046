// Standard error as the journal: JOURNAL_STREAM names a descriptor only by its exact device and
// inode, each message gets the priority of its first word, and a logger for the journal puts
// that priority ahead of the time stamp (a logger for anything else writes the bytes it always
// did: the logger's own tests).
#include "base/journal_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/log.h"
#include "support/pipes.h"

namespace lumara {
namespace {

TEST(JournalStreamTest, PriorityOfEachKindOfMessage) {
    struct Case {
        const char* message;
        const char* priority;
    };
    const Case cases[] = {
        {"CRITICAL: request rate exceeded 3000 req/s - shutting down", "<2>"},
        {"CRITICAL: attack detected - 4 packets/sec exceeded limit of 3 - SHUTTING DOWN", "<2>"},
        {"Warning: TCP monitor on :80 failed: listen tcp :80: bind: address already in use", "<4>"},
        {"Warning: 7 log lines dropped: standard error did not take them", "<4>"},
        {"📊 Rate: 2 packets/sec (limit: 3000)", "<6>"},
        {"🔍 UDP attack monitor active on :53", "<6>"},
        {"http: Accept error: accept tcp [::]:8080: too many open files; retrying in 5ms", "<6>"},
        {"listen tcp :808O: unknown port", "<6>"},
        {"", "<6>"},
        // Only the first word counts: these words later in a line, or in other cases, do not.
        {"📊 CRITICAL: not at the start", "<6>"},
        {"critical: lower case", "<6>"},
        {"WARNING: upper case", "<6>"},
    };
    for (const Case& c : cases) EXPECT_EQ(journalPriority(c.message), c.priority) << c.message;
}

class JournalStreamMatchTest : public testing::Test {
protected:
    void SetUp() override {
        char path[] = "/tmp/lumara-journal-XXXXXX";
        fd_ = mkstemp(path);
        ASSERT_GE(fd_, 0);
        unlink(path);
        struct stat file {};
        ASSERT_EQ(fstat(fd_, &file), 0);
        device_ = std::to_string(file.st_dev);
        inode_ = std::to_string(file.st_ino);
    }
    void TearDown() override { close(fd_); }

    int fd_ = -1;
    std::string device_, inode_;
};

TEST_F(JournalStreamMatchTest, OnlyTheDescriptorsOwnDeviceAndInodeInTheExactFormMatch) {
    EXPECT_TRUE(namesDescriptor(device_ + ":" + inode_, fd_));
    const std::string otherInode = std::to_string(std::stoull(inode_) + 1);
    const std::string otherDevice = std::to_string(std::stoull(device_) + 1);
    const std::string forms[] = {
        device_ + ":" + otherInode,
        otherDevice + ":" + inode_,
        inode_ + ":" + device_,
        "",
        ":",
        device_,
        device_ + ":",
        ":" + inode_,
        device_ + ":" + inode_ + ":",
        device_ + ":" + inode_ + " ",
        " " + device_ + ":" + inode_,
        "+" + device_ + ":" + inode_,
        device_ + ":-" + inode_,
        device_ + ":0x" + inode_,
        device_ + ":" + inode_ + "0000000000000000000000",  // beyond 64 bits
    };
    for (const std::string& form : forms) EXPECT_FALSE(namesDescriptor(form, fd_)) << "'" << form << "'";
    // A descriptor that is not open names nothing.
    EXPECT_FALSE(namesDescriptor(device_ + ":" + inode_, 1'000'000));
}

TEST_F(JournalStreamMatchTest, StandardErrorIsTheJournalOnlyWhenTheVariableNamesDescriptor2) {
    const int saved = dup(2);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fd_, 2), 2);
    const bool unset = (unsetenv("JOURNAL_STREAM"), standardErrorIsJournal());
    const bool named = (setenv("JOURNAL_STREAM", (device_ + ":" + inode_).c_str(), 1), standardErrorIsJournal());
    dup2(saved, 2);  // now descriptor 2 is another file than the one named
    const bool other = standardErrorIsJournal();
    unsetenv("JOURNAL_STREAM");
    close(saved);
    EXPECT_FALSE(unset);
    EXPECT_TRUE(named);
    EXPECT_FALSE(other);
}

TEST(JournalLoggerTest, EachLineBeginsWithItsPriorityAheadOfTheStamp) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    test::PipeReader reader(fds[0]);
    {
        Logger logger(fds[1], kLogQueueBound, true);
        logger.log("🔍 TCP attack monitor active on :80");
        logger.log("Warning: UDP monitor on :53 failed: listen udp :53: bind: permission denied");
        logger.log("CRITICAL: request rate exceeded 3 req/s - shutting down");
    }
    close(fds[1]);
    const std::vector<std::string> lines = test::linesOf(reader.untilEnd());
    close(fds[0]);
    ASSERT_EQ(lines.size(), 3u);
    const char* const expected[][2] = {
        {"<6>", "🔍 TCP attack monitor active on :80"},
        {"<4>", "Warning: UDP monitor on :53 failed: listen udp :53: bind: permission denied"},
        {"<2>", "CRITICAL: request rate exceeded 3 req/s - shutting down"},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        ASSERT_EQ(line.substr(0, 3), expected[i][0]) << line;
        EXPECT_TRUE(test::hasLogStamp(line.substr(3))) << line;
        EXPECT_EQ(line.substr(3 + 20), expected[i][1]);
    }
}

}  // namespace
}  // namespace lumara
