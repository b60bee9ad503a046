// The logger and the unbuffered console writes: whole lines, one system call each where the
// system allows; a line that cannot be written is dropped without stopping the process, and a
// reader of standard error that stops reading costs log lines, never a request.
#include "base/log.h"

#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <utility>

#include "base/journal_stream.h"

namespace lumara {

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A descriptor set non-blocking by whoever shares it: wait until it takes more, so
        // that a line is never cut short and joined by the next.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd writable{fd, POLLOUT, 0};
            if (::poll(&writable, 1, -1) < 0 && errno != EINTR) return;
            continue;
        }
        // A closed reader (EPIPE, with SIGPIPE ignored), a bad descriptor, a full disk: the rest
        // of the line is dropped. A write that takes nothing would never finish either.
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

namespace {

/// `prefix`, "YYYY/MM/DD hh:mm:ss " in local time, `message` and a newline.
std::string stampedLine(std::string_view prefix, std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    const std::size_t stampLength = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

    std::string line;
    line.reserve(prefix.size() + stampLength + message.size() + 1);
    line.append(prefix);
    line.append(stamp, stampLength);
    line.append(message);
    line.push_back('\n');
    return line;
}

/// For a caller of die that came second: the process ends within kLastLinesWait.
[[noreturn]] void waitForTheEnd() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

Logger::Logger(int fd, LogQueueBound bound, bool journal) : fd_(fd), bound_(bound), journal_(journal) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to be had: the callers write their own lines, at the risk of waiting on the
        // descriptor, rather than lose them all.
    }
}

Logger::~Logger() {
    if (!thread_.joinable()) return;
    {
        std::scoped_lock lock(mu_);
        stopping_ = true;
    }
    queued_.notify_one();
    thread_.join();
}

void Logger::log(std::string_view message) {
    std::string line = stamped(message);
    if (!thread_.joinable()) {
        writeAll(fd_, line);
        return;
    }
    {
        std::scoped_lock lock(mu_);
        if (dying_) return;  // the process is about to end; its last line is on its way
        const bool full = lines_.size() >= bound_.lines || (!lines_.empty() && bytes_ + line.size() > bound_.bytes);
        if (full || dropped_ > 0) {
            ++dropped_;
            return;
        }
        push(std::move(line));
    }
    queued_.notify_one();
}

bool Logger::flush(std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    const std::uint64_t last = pushed_;
    return written_.wait_for(lock, within, [&] { return writtenLines_ >= last; });
}

void Logger::die(std::string_view message) {
    std::string line = stamped(message);
    std::unique_lock lock(mu_);
    if (dying_) {
        lock.unlock();
        waitForTheEnd();
    }
    dying_ = true;
    if (!thread_.joinable()) {
        writeAll(fd_, line);
        std::_Exit(1);
    }
    // Behind the lines queued before it, which are written first if the reader takes them in
    // time; past the bound if need be, since no line can follow it.
    if (dropped_ > 0) pushDropNotice();
    push(std::move(line));
    const std::uint64_t last = pushed_;
    queued_.notify_one();
    written_.wait_for(lock, kLastLinesWait, [&] { return writtenLines_ >= last; });
    std::_Exit(1);
}

void Logger::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        queued_.wait(lock, [this] { return !lines_.empty() || stopping_; });
        if (lines_.empty()) return;
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        bytes_ -= line.size();
        // The notice goes where the dropped lines would have been: behind every line queued
        // before them, ahead of every line queued after.
        if (dropped_ > 0 && belowHalf()) pushDropNotice();
        lock.unlock();
        writeAll(fd_, line);
        lock.lock();
        ++writtenLines_;
        written_.notify_all();
    }
}

void Logger::push(std::string line) {
    bytes_ += line.size();
    lines_.push_back(std::move(line));
    ++pushed_;
}

void Logger::pushDropNotice() {
    push(stamped("Warning: " + std::to_string(dropped_) + " log lines dropped: standard error did not take them"));
    dropped_ = 0;
}

std::string Logger::stamped(std::string_view message) const {
    return stampedLine(journal_ ? journalPriority(message) : std::string_view{}, message);
}

bool Logger::belowHalf() const { return lines_.size() <= bound_.lines / 2 && bytes_ <= bound_.bytes / 2; }

Logger& processLogger() {
    static Logger* const logger = [] {
        // Lives until the process ends: any thread may log.
        auto* made = new Logger(STDERR_FILENO, kLogQueueBound, standardErrorIsJournal());
        std::atexit([] { processLogger().flush(kLastLinesWait); });
        return made;
    }();
    return *logger;
}

void logLine(std::string_view message) { processLogger().log(message); }

bool flushLog(std::chrono::milliseconds within) { return processLogger().flush(within); }

void printLine(std::string_view line) {
    std::string withNewline;
    withNewline.reserve(line.size() + 1);
    withNewline.append(line);
    withNewline.push_back('\n');
    writeAll(STDOUT_FILENO, withNewline);
}

void die(std::string_view message) { processLogger().die(message); }

}  // namespace lumara
