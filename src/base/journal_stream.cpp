// The match of JOURNAL_STREAM against a descriptor, and the priority of a log message.
#include "base/journal_stream.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace lumara {

bool namesDescriptor(std::string_view journalStream, int fd) {
    const std::size_t colon = journalStream.find(':');
    if (colon == std::string_view::npos) return false;
    // With the full 64-bit range as limit, only an empty part, a non-digit or an overflow is
    // refused: "8:1234" gives device 8 and inode 1234, while "8:12:3" fails because its second
    // part holds a colon.
    constexpr auto kAny = std::numeric_limits<std::uint64_t>::max();
    const auto device = parseDecimal(journalStream.substr(0, colon), kAny);
    const auto inode = parseDecimal(journalStream.substr(colon + 1), kAny);
    if (!device || !inode) return false;
    struct stat file {};
    // A closed descriptor matches nothing.
    if (::fstat(fd, &file) != 0) return false;
    return static_cast<std::uint64_t>(file.st_dev) == *device && static_cast<std::uint64_t>(file.st_ino) == *inode;
}

bool standardErrorIsJournal() {
    const char* value = std::getenv("JOURNAL_STREAM");
    // The null test comes first because a string_view cannot be built from a null pointer.
    return value != nullptr && namesDescriptor(value, 2);
}

std::string_view journalPriority(std::string_view message) {
    // Case-sensitive, so "warning" gets "<6>".
    if (message.starts_with("CRITICAL")) return "<2>";
    if (message.starts_with("Warning")) return "<4>";
    return "<6>";
}

}  // namespace lumara
