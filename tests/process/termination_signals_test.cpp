// SIGTERM and SIGINT end the server at once: terminated by the signal, as its default action
// would, and, as process 1 of a PID namespace (a container), with 128 + the signal's number.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "cli/termination_signals.h"
#include "support/child_process.h"

namespace lumara::test {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};

TEST(TerminationSignalsTest, EachEndsTheServerAsItsDefaultActionWould) {
    for (const int signo : kSignals) {
        SCOPED_TRACE(strsignal(signo));
        RunningServer server = startServer();
        ASSERT_TRUE(server.process->waitForErr(" UDP "));
        ASSERT_EQ(::kill(server.process->pid(), signo), 0);
        // A generous bound: ending takes a few milliseconds; what matters is that it ends at all.
        EXPECT_EQ(server.process->waitExit(10s), -signo);
    }
}

/// The children of `pid` as listed by the kernel.
std::string childrenOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::string first;
    file >> first;
    return first;
}

/// The last field of the NSpid line: the process's number in its own PID namespace.
std::string innermostPid(const std::string& pid) {
    std::ifstream file("/proc/" + pid + "/status");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("NSpid:", 0) != 0) continue;
        std::istringstream fields(line.substr(6));
        std::string last;
        for (std::string field; fields >> field;) last = field;
        return last;
    }
    return "";
}

TEST(TerminationSignalsTest, AsProcessOneEachEndsTheServerWith128PlusItsNumber) {
    if (!isRoot()) GTEST_SKIP() << "a PID namespace of its own needs root";
    struct stat unshare {};
    if (::stat("/usr/bin/unshare", &unshare) != 0) GTEST_SKIP() << "no /usr/bin/unshare (util-linux)";
    for (const int signo : kSignals) {
        SCOPED_TRACE(strsignal(signo));
        // --kill-child: should the test end unshare, the server goes with it. The system chooses
        // the port (an empty one), so no other test can take it first.
        LumaraProcess process({"--pid", "--kill-child", LUMARA_BINARY, "--port", ""}, {}, "/usr/bin/unshare");
        if (!process.waitForOut("Port: ", 10s)) GTEST_SKIP() << "unshare --pid failed here: " << process.err();
        ASSERT_TRUE(process.waitForErr(" UDP "));
        const std::string server = childrenOf(process.pid());
        ASSERT_FALSE(server.empty());
        ASSERT_EQ(innermostPid(server), "1");
        ASSERT_EQ(::kill(std::stoi(server), signo), 0);
        // unshare ends with its child's exit status.
        EXPECT_EQ(process.waitExit(10s), processOneExitStatus(signo));
        EXPECT_EQ(processOneExitStatus(signo), signo == SIGTERM ? 143 : 130);
    }
}

}  // namespace
}  // namespace lumara::test
