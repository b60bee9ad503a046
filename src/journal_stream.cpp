// The match of JOURNAL_STREAM against a descriptor, and the priority of a log message.
#include "journal_stream.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace lumara {

namespace {

/// A whole decimal number of `text`, digits only.
bool parseDecimal(std::string_view text, std::uintmax_t& value) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow sets error, and anything after the digits leaves end short of the text's end, so
    // "12x" is refused.
    return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

bool namesDescriptor(std::string_view journalStream, int fd) {
    const std::size_t colon = journalStream.find(':');
    if (colon == std::string_view::npos) return false;
    std::uintmax_t device = 0;
    std::uintmax_t inode = 0;
    if (!parseDecimal(journalStream.substr(0, colon), device) || !parseDecimal(journalStream.substr(colon + 1), inode))
        return false;
    struct stat file {};
    if (::fstat(fd, &file) != 0) return false;
    // Inode numbers are unique only within one device, so both numbers must match.
    return static_cast<std::uintmax_t>(file.st_dev) == device && static_cast<std::uintmax_t>(file.st_ino) == inode;
}

bool standardErrorIsJournal() {
    const char* value = std::getenv("JOURNAL_STREAM");
    // A child process inherits the variable even when its standard error is redirected elsewhere,
    // so its presence alone proves nothing; descriptor 2 must match too.
    return value != nullptr && namesDescriptor(value, 2);
}

std::string_view journalPriority(std::string_view message) {
    // The numbers are syslog levels: 2 critical, 4 warning, 6 informational. Case counts and only
    // the start is compared, so "warning: x" gets <6>.
    if (message.starts_with("CRITICAL")) return "<2>";
    if (message.starts_with("Warning")) return "<4>";
    return "<6>";
}

}  // namespace lumara
