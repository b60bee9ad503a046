// The termination signals' own thread: the signals are blocked everywhere else, so they never
// interrupt a request; the thread takes them with sigwait, where it may wait for the logger,
// which a signal handler could not.
#include "cli/termination_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace lumara {

namespace {

/// Does nothing, and never runs while the signals are blocked: a handler is what makes the kernel
/// deliver them to process 1 at all; with the default disposition it drops them.
void unused(int) {}

[[noreturn]] void endBy(int signo, bool processOne) {
    flushLog(kLastLinesWait);
    if (!processOne) {
        // The default action, carried out by the kernel: the parent sees the process terminated
        // by the signal.
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        sigemptyset(&defaultAction.sa_mask);
        sigaction(signo, &defaultAction, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signo);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        raise(signo);
    }
    // Process 1 ignores a signal with the default disposition: the status stands for it.
    std::_Exit(processOneExitStatus(signo));
}

}  // namespace

void endOnTerminationSignals() {
    sigset_t waited;
    sigemptyset(&waited);
    for (const int signo : {SIGTERM, SIGINT}) {
        struct sigaction previous {};
        sigaction(signo, nullptr, &previous);
        // A parent that made the process ignore the signal (as a shell does with SIGINT for a
        // command it runs in the background) keeps it ignored.
        if (previous.sa_handler == SIG_IGN) continue;
        struct sigaction handled {};
        handled.sa_handler = &unused;
        sigemptyset(&handled.sa_mask);
        sigaction(signo, &handled, nullptr);
        sigaddset(&waited, signo);
    }
    if (sigismember(&waited, SIGTERM) == 0 && sigismember(&waited, SIGINT) == 0) return;
    pthread_sigmask(SIG_BLOCK, &waited, nullptr);
    const bool processOne = ::getpid() == 1;
    try {
        std::thread([waited, processOne] {
            for (;;) {
                int signo = 0;
                if (sigwait(&waited, &signo) == 0) endBy(signo, processOne);
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the signals' default action again, as far as the kernel allows.
        pthread_sigmask(SIG_UNBLOCK, &waited, nullptr);
        for (const int signo : {SIGTERM, SIGINT})
            if (sigismember(&waited, signo) == 1) std::signal(signo, SIG_DFL);
    }
}

}  // namespace lumara
