// The logger and the unbuffered console writes: whole lines, one system call each where the
// system allows, and a line that cannot be written is dropped without stopping the process.
#include "log.h"

#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

namespace lumara {

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A closed reader (EPIPE, with SIGPIPE ignored), a bad descriptor, a full disk: the rest
        // of the line is dropped. A write that takes nothing would never finish either.
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void logLine(std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    const std::size_t stampLength = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

    std::string line;
    line.reserve(stampLength + message.size() + 1);
    line.append(stamp, stampLength);
    line.append(message);
    line.push_back('\n');
    writeAll(STDERR_FILENO, line);
}

void printLine(std::string_view line) {
    std::string withNewline;
    withNewline.reserve(line.size() + 1);
    withNewline.append(line);
    withNewline.push_back('\n');
    writeAll(STDOUT_FILENO, withNewline);
}

void die(std::string_view message) {
    logLine(message);
    std::_Exit(1);
}

}  // namespace lumara
