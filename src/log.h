// The one logger: timestamped lines on standard error, each written with a single system call
// so that lines of concurrent tasks never mix and a line written just before the process ends
// is complete.
#pragma once

#include <string_view>

namespace lumara {

/// Writes all of `bytes` to `fd`, continuing partial writes and retrying EINTR; gives up
/// silently on any other error (there is nowhere left to report it). The process must ignore
/// SIGPIPE, so that a reader that went away is such an error and not the end of the process.
void writeAll(int fd, std::string_view bytes);

/// Writes "YYYY/MM/DD hh:mm:ss " (local time), `message` and a newline to standard error.
void logLine(std::string_view message);

/// Writes `line` and a newline to standard output, unbuffered (the banner).
void printLine(std::string_view line);

/// Logs `message`, then ends the process at once with status 1: no destructors, no atexit
/// handlers, nothing else runs while other threads may still be using shared objects.
[[noreturn]] void die(std::string_view message);

}  // namespace lumara
