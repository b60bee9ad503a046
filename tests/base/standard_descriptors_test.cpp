// Closed standard descriptors become /dev/null, open ones are left alone, and the next
// descriptor the process opens never takes one of their numbers. Each case runs in a child
// process, which may close its own standard descriptors.
#include "base/standard_descriptors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace lumara {
namespace {

// What is wrong after closing `closed` and calling openMissingStandardDescriptors, as an exit
// status: 0 when nothing, else 10 * descriptor + what (1 not open, 2 not the file it should be,
// 3 not opened for the right direction), or 40 when a new descriptor took a standard number.
int outcome(const std::vector<int>& closed) {
    struct stat before[3];
    bool wasOpen[3];
    for (int fd = 0; fd < 3; ++fd) wasOpen[fd] = fstat(fd, &before[fd]) == 0;
    for (const int fd : closed) close(fd);

    openMissingStandardDescriptors();

    struct stat devNull {};
    if (stat("/dev/null", &devNull) != 0) return 99;
    for (int fd = 0; fd < 3; ++fd) {
        struct stat now {};
        if (fstat(fd, &now) != 0) return 10 * fd + 1;
        const bool mustBeNull = !wasOpen[fd] || std::find(closed.begin(), closed.end(), fd) != closed.end();
        if (mustBeNull) {
            if (!S_ISCHR(now.st_mode) || now.st_rdev != devNull.st_rdev) return 10 * fd + 2;
            if ((fcntl(fd, F_GETFL) & O_ACCMODE) != (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY)) return 10 * fd + 3;
        } else if (now.st_dev != before[fd].st_dev || now.st_ino != before[fd].st_ino) {
            return 10 * fd + 2;
        }
    }
    // Such as the event descriptor of the server's event loop.
    return eventfd(0, EFD_CLOEXEC) > STDERR_FILENO ? 0 : 40;
}

TEST(StandardDescriptorsTest, ClosedOnesBecomeDevNullAndOpenOnesStay) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* label;
        std::vector<int> closed;
    };
    const Case cases[] = {
        {"none closed", {}},     {"0", {0}}, {"1", {1}}, {"2", {2}}, {"0 and 2", {0, 2}}, {"1 and 2", {1, 2}},
        {"all three", {0, 1, 2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EXIT(std::_Exit(outcome(c.closed)), testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace lumara
