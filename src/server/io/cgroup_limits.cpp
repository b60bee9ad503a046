// The cgroup files' contents read as a CPU quota and a memory limit, and the files found for the
// process's own group.
#include "server/io/cgroup_limits.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace lumara {

namespace {

/// The whitespace-separated words of `text`.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = text.find_first_not_of(" \t\r\n", at);
        if (start == std::string_view::npos) break;
        std::size_t end = text.find_first_of(" \t\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        at = end;
    }
    return out;
}

/// `word` as a whole decimal integer, or nothing.
template <class Integer>
std::optional<Integer> number(std::string_view word) {
    Integer value{};
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // from_chars stops at the first character it cannot use, so the end check refuses "12x"; an
    // empty word, a leading '+' and a value out of range set `error`. A minus sign parses only for
    // a signed type.
    if (error != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return value;
}

/// `quota` over `period` rounded up, at least 1; nothing unless both are positive.
std::optional<unsigned> wholeCPUs(std::int64_t quota, std::int64_t period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    // Adding `period - 1` before dividing could overflow for a huge quota, so the remainder
    // decides: 150000 over 100000 gives 1 with 50000 left, hence 2. The clamp's upper bound keeps
    // the cast to unsigned from cutting off high bits.
    const std::int64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
    return static_cast<unsigned>(std::clamp<std::int64_t>(cpus, 1, 1 << 20));
}

/// The lines of `text`, without their line ends.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

/// Whether comma-separated `list` holds `item`.
bool listHolds(std::string_view list, std::string_view item) {
    while (!list.empty()) {
        const std::size_t end = list.find(',');
        // Whole items are compared, so "cpu" is found in "cpu,cpuacct" but not in "cpuset".
        if (list.substr(0, end) == item) return true;
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return false;
}

constexpr bool isOctal(char c) noexcept { return c >= '0' && c <= '7'; }

/// A mountinfo path with its octal escapes (\040 for a space) decoded.
std::string unescapeMountPath(std::string_view escaped) {
    std::string out;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        // A backslash without three octal digits after it is copied as it stands. For \040 the sum
        // is 0 * 64 + 4 * 8 + 0 = 32, a space, and the loop then steps over the digits.
        if (escaped[i] == '\\' && i + 3 < escaped.size() && isOctal(escaped[i + 1]) && isOctal(escaped[i + 2]) &&
            isOctal(escaped[i + 3])) {
            out += static_cast<char>((escaped[i + 1] - '0') * 64 + (escaped[i + 2] - '0') * 8 + (escaped[i + 3] - '0'));
            i += 3;
        } else {
            out += escaped[i];
        }
    }
    return out;
}

/// "/a/b" for "/a/b" and "/a/b/", "" for "/".
std::string_view withoutTrailingSlash(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream contents;
    contents << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(contents).str();
}

/// The tightest of `limitAt(directory)` over the group's directory and those above it.
template <class Limit, class LimitAt>
std::optional<Limit> tightest(const CgroupDirectory& group, LimitAt limitAt) {
    // A limit on a group above binds this one too, so for "/a/b" the directories tried are the
    // mount point plus "/a/b", then plus "/a", then the mount point itself. One that gives no
    // limit is passed over and does not end the walk.
    std::optional<Limit> found;
    std::string_view path = group.path;
    for (;;) {
        const std::optional<Limit> here = limitAt(group.mountPoint + std::string(path));
        if (here && (!found || *here < *found)) found = here;
        if (path.empty()) return found;
        // `path` must be empty or start with '/', as `cgroupDirectory` makes it: without a slash,
        // rfind gives npos, substr returns the path unchanged and the loop never ends.
        path = path.substr(0, path.rfind('/'));
    }
}

}  // namespace

std::optional<unsigned> cpusFromCpuMax(std::string_view cpuMax) {
    const std::vector<std::string_view> fields = words(cpuMax);
    if (fields.empty() || fields.size() > 2 || fields[0] == "max") return std::nullopt;
    const std::optional<std::int64_t> quota = number<std::int64_t>(fields[0]);
    // A quota alone is measured against 100000: "50000" divides to 0 with a remainder, so it gives
    // 1 CPU.
    const std::optional<std::int64_t> period = fields.size() == 2 ? number<std::int64_t>(fields[1]) : 100000;
    if (!quota || !period) return std::nullopt;
    return wholeCPUs(*quota, *period);
}

std::optional<unsigned> cpusFromCfsQuota(std::string_view quota, std::string_view period) {
    const std::vector<std::string_view> quotaWords = words(quota);
    const std::vector<std::string_view> periodWords = words(period);
    if (quotaWords.size() != 1 || periodWords.size() != 1) return std::nullopt;
    const std::optional<std::int64_t> quotaValue = number<std::int64_t>(quotaWords[0]);
    const std::optional<std::int64_t> periodValue = number<std::int64_t>(periodWords[0]);
    if (!quotaValue || !periodValue) return std::nullopt;
    // An unlimited quota of -1 gets this far as a valid number; `wholeCPUs` then turns it into
    // nothing.
    return wholeCPUs(*quotaValue, *periodValue);
}

std::optional<std::uint64_t> memoryLimitFrom(std::string_view contents) {
    const std::vector<std::string_view> fields = words(contents);
    if (fields.size() != 1) return std::nullopt;
    // "max" needs no case of its own, since it fails to parse as a number and so gives nothing.
    const std::optional<std::uint64_t> limit = number<std::uint64_t>(fields[0]);
    if (!limit || *limit >= (std::uint64_t{1} << 62)) return std::nullopt;
    return limit;
}

std::optional<CgroupDirectory> cgroupDirectory(std::string_view procCgroup, std::string_view mountInfo,
                                               std::string_view controller) {
    // /proc/self/cgroup: "ID:controllers:path", v2's with ID 0 and no controllers.
    std::optional<std::string_view> groupPath;
    for (const std::string_view line : lines(procCgroup)) {
        const std::size_t first = line.find(':');
        // Only the first two colons split the line, so the path may hold colons itself. If the
        // first is missing, its npos carries over and the line is skipped.
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        // The line "0::/a" matches for v2, and "4:cpu,cpuacct:/a" for v1's "cpu".
        const bool matches = controller.empty() ? line.substr(0, first) == "0" && controllers.empty()
                                                : listHolds(controllers, controller);
        if (matches) {
            groupPath = line.substr(second + 1);
            break;
        }
    }
    if (!groupPath) return std::nullopt;

    // /proc/self/mountinfo: "ID parent dev root mountpoint options [optional...] - type source super".
    for (const std::string_view line : lines(mountInfo)) {
        const std::vector<std::string_view> fields = words(line);
        // The number of optional fields varies, so the type is found from the "-" after them, not
        // at a fixed index. Without a "-" the distance is 0 and the line is skipped; 3 covers the
        // dash, type and source, so the super options may be absent.
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || std::distance(dash, fields.end()) < 3) continue;
        const std::string_view type = *(dash + 1);
        const std::string_view superOptions = dash + 3 < fields.end() ? *(dash + 3) : std::string_view{};
        const bool matches =
            controller.empty() ? type == "cgroup2" : type == "cgroup" && listHolds(superOptions, controller);
        if (!matches) continue;
        // Copied into a string because the view points into a temporary that is gone after this
        // statement. A root of "/" becomes "", which is a prefix of every path.
        const std::string root(withoutTrailingSlash(unescapeMountPath(fields[3])));
        const std::string_view path = withoutTrailingSlash(*groupPath);
        CgroupDirectory directory{std::string(withoutTrailingSlash(unescapeMountPath(fields[4]))), ""};
        // With root "/a", the group "/a/b" gives "/b" and "/a" gives "", while "/ab" fails the
        // slash check and, like any group outside the root, leaves the path "".
        if (path.substr(0, root.size()) == root && (path.size() == root.size() || path[root.size()] == '/'))
            directory.path = std::string(path.substr(root.size()));
        return directory;
    }
    return std::nullopt;
}

CgroupLimits readCgroupLimits() {
    // A file that cannot be read counts as empty: no directory is found from it, and the limits
    // stay unset.
    const std::string procCgroup = readFile("/proc/self/cgroup").value_or("");
    const std::string mountInfo = readFile("/proc/self/mountinfo").value_or("");
    const std::optional<CgroupDirectory> v1cpu = cgroupDirectory(procCgroup, mountInfo, "cpu");
    const std::optional<CgroupDirectory> v1memory = cgroupDirectory(procCgroup, mountInfo, "memory");
    const std::optional<CgroupDirectory> v2 = cgroupDirectory(procCgroup, mountInfo, "");

    CgroupLimits limits;
    // CPU and memory choose their hierarchy separately, so one may come from v1 and the other from
    // v2. Once a v1 directory is found, v2 is not tried for that limit, even if v1 gives none.
    if (v1cpu) {
        limits.cpus = tightest<unsigned>(*v1cpu, [](const std::string& dir) -> std::optional<unsigned> {
            const std::optional<std::string> quota = readFile(dir + "/cpu.cfs_quota_us");
            const std::optional<std::string> period = readFile(dir + "/cpu.cfs_period_us");
            if (!quota || !period) return std::nullopt;
            return cpusFromCfsQuota(*quota, *period);
        });
    } else if (v2) {
        limits.cpus = tightest<unsigned>(*v2, [](const std::string& dir) -> std::optional<unsigned> {
            const std::optional<std::string> cpuMax = readFile(dir + "/cpu.max");
            return cpuMax ? cpusFromCpuMax(*cpuMax) : std::nullopt;
        });
    }
    const auto memoryAt = [](const char* file) {
        // `file` is captured by value because this lambda outlives the call that received it; a
        // reference would dangle by the time `tightest` calls the lambda.
        return [file](const std::string& dir) -> std::optional<std::uint64_t> {
            const std::optional<std::string> contents = readFile(dir + file);
            return contents ? memoryLimitFrom(*contents) : std::nullopt;
        };
    };
    if (v1memory) limits.memoryBytes = tightest<std::uint64_t>(*v1memory, memoryAt("/memory.limit_in_bytes"));
    else if (v2) limits.memoryBytes = tightest<std::uint64_t>(*v2, memoryAt("/memory.max"));
    return limits;
}

}  // namespace lumara
