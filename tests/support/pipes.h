// Pipes for the tests of log lines: one whose buffer is full, so that the next write to it
// waits, a reader that empties one on a thread of its own, and a capture of what is written to a
// descriptor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumara::test {

using namespace std::chrono_literals;

/// Fills the pipe behind `writeEnd` to its last byte and leaves the descriptor blocking, so
/// that the next write to it waits until someone reads; the number of bytes put in, all '.'.
std::size_t fillPipe(int writeEnd);

/// Reads a descriptor (not owned) on a thread of its own, from construction until end of
/// file or destruction.
class PipeReader {
public:
    explicit PipeReader(int fd);
    ~PipeReader();  // stops reading, joins
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    /// Everything read so far.
    std::string text();
    /// Waits for end of file, at most `timeout`; everything read by then.
    std::string untilEnd(std::chrono::milliseconds timeout = 5s);

private:
    void run();
    const int fd_;
    std::mutex mu_;
    std::condition_variable ended_;
    std::string text_;
    bool atEnd_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/// Catches what is written to descriptor `fd` (standard error unless told otherwise) while it
/// lives: the descriptor is pointed at a pipe that a PipeReader empties, and put back by end()
/// or, at the latest, by the destructor.
class DescriptorCapture {
public:
    explicit DescriptorCapture(int fd = 2);
    ~DescriptorCapture();
    DescriptorCapture(const DescriptorCapture&) = delete;
    DescriptorCapture& operator=(const DescriptorCapture&) = delete;

    /// Everything written so far that the reader has taken.
    std::string text();
    /// Puts the descriptor back and returns everything written to it meanwhile (waiting at
    /// most `timeout` for the reader to take the rest).
    std::string end(std::chrono::milliseconds timeout = 5s);

private:
    const int fd_;
    int saved_ = -1;  ///< what `fd_` was, until it is put back
    int readEnd_ = -1;
    int writeEnd_ = -1;
    std::unique_ptr<PipeReader> reader_;
    std::string text_;  ///< once ended
};

/// The lines of `text` without their newlines; a last piece without one is a line too.
std::vector<std::string> linesOf(const std::string& text);

/// Whether `line` begins with a log stamp, "YYYY/MM/DD hh:mm:ss ".
bool hasLogStamp(const std::string& line);

}  // namespace lumara::test
