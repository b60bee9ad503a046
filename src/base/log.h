// The one logger: timestamped lines on standard error. A line is stamped when it is logged and
// handed to a bounded queue; one logging thread writes the lines out in order, each whole with a
// single write where the system allows, so that lines of concurrent tasks never mix and no
// thread that answers requests or counts events ever waits on standard error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace lumara {

/// Writes all of `bytes` to `fd`, continuing partial writes, retrying EINTR and waiting while a
/// non-blocking descriptor is full; gives up
/// silently on any other error (there is nowhere left to report it). The process must ignore
/// SIGPIPE, so that a reader that went away is such an error and not the end of the process.
void writeAll(int fd, std::string_view bytes);

/// How many lines, and how many bytes of them, may wait for the logging thread.
struct LogQueueBound {
    std::size_t lines;
    std::size_t bytes;
};

/// The server logs a line a second (the rate report) and, while accepting fails, at most some
/// two hundred a second of back-off lines: 1024 lines hold minutes of the first, or seconds of a
/// burst of the second, while the reader of standard error lags; 256 KiB caps what a reader that
/// stopped for good makes the process hold. Lines logged beyond that are counted and dropped.
constexpr LogQueueBound kLogQueueBound{1024, 256 * 1024};

/// How long the process, as it ends, waits for its last lines to be written: ample for a reader
/// that still reads, and short enough that a reader that stopped cannot hold the end back.
constexpr std::chrono::milliseconds kLastLinesWait{1000};

/// Log lines on their way to one descriptor, written by a logging thread of the logger's own.
/// The process has one, on standard error (logLine, die); tests make their own.
class Logger {
public:
    /// Starts the logging thread, which writes to `fd` (not owned, never closed). With
    /// `journal`, `fd` is a stream of systemd's journal: every line begins with its priority
    /// (journalPriority), ahead of the time stamp.
    explicit Logger(int fd, LogQueueBound bound = kLogQueueBound, bool journal = false);
    /// Waits until every queued line has been written, then ends the logging thread.
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    /// Stamps `message` with the local time ("YYYY/MM/DD hh:mm:ss "), ends it with a newline
    /// and queues it; never waits for the descriptor. When the queue is full the line is
    /// dropped, and so is every line after it until the queue has drained to half: then one
    /// line tells how many were dropped, in the place where they would have been.
    void log(std::string_view message);

    /// Waits until every line queued before the call has been written, at most `within`;
    /// whether they were.
    bool flush(std::chrono::milliseconds within);

    /// Queues `message` behind the lines already queued, even when the queue is full, waits until
    /// it has been written or kLastLinesWait has passed, and ends the process with status 1 (no
    /// destructors, no atexit handlers: other threads may still be using shared objects). Only
    /// the first caller's line is written: every later caller waits for the end without writing,
    /// and lines logged meanwhile are dropped.
    [[noreturn]] void die(std::string_view message);

private:
    void run();
    void push(std::string line);
    void pushDropNotice();
    bool belowHalf() const;
    std::string stamped(std::string_view message) const;

    const int fd_;
    const LogQueueBound bound_;
    const bool journal_;
    std::mutex mu_;                    ///< guards everything below but the thread
    std::condition_variable queued_;   ///< the logging thread waits here for lines
    std::condition_variable written_;  ///< flush and die wait here for the logging thread
    std::deque<std::string> lines_;    ///< stamped, newline included
    std::size_t bytes_ = 0;            ///< bytes of lines_
    std::uint64_t pushed_ = 0;         ///< lines ever queued
    std::uint64_t writtenLines_ = 0;   ///< lines ever taken and written (or given up on)
    std::int64_t dropped_ = 0;         ///< dropped since the last notice; while > 0 all are dropped
    bool dying_ = false;
    bool stopping_ = false;
    std::thread thread_;  ///< without one (the system refused it), callers write
};

/// The process's logger, on standard error: made with the first line, never destroyed; at a
/// normal exit of the program it is given kLastLinesWait to write what is queued. Its lines carry
/// their priorities when standard error is the journal (standardErrorIsJournal).
Logger& processLogger();

/// Logs `message` on the process's logger.
void logLine(std::string_view message);

/// Waits until every line logged before the call has been written, at most `within`.
bool flushLog(std::chrono::milliseconds within = kLastLinesWait);

/// Writes `line` and a newline to standard output, unbuffered (the banner).
void printLine(std::string_view line);

/// Logs `message` as the process's last line and ends the process with status 1 (Logger::die).
[[noreturn]] void die(std::string_view message);

}  // namespace lumara
