// SIGTERM and SIGINT end the server at once, also where it is process 1 of its PID namespace (in
// a container), which the kernel spares every signal it has no handler for.
#pragma once

#include <csignal>

namespace lumara {

/// The exit status the process ends with on `signo` when it is process 1: 128 + the signal's
/// number, the status a shell reports for a process the signal ended (143 for SIGTERM, 130 for
/// SIGINT).
constexpr int processOneExitStatus(int signo) { return 128 + signo; }

/// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread started after it, and
/// starts the thread that waits for them. When one arrives, the lines logged so far are given
/// kLastLinesWait to be written, then the process ends: by the signal's default action
/// (terminated by that signal) where the kernel carries it out, or, as process 1, with
/// processOneExitStatus. An ignore inherited from the parent is kept. Call it first thing, before
/// any other thread starts.
void endOnTerminationSignals();

}  // namespace lumara
