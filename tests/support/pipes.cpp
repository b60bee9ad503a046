/*
 * Fills pipes and drains them while a test writes to the other end. DescriptorCapture puts a
 * pipe's write end in place of a descriptor, and a PipeReader thread collects what arrives in
 * text_ under mu_. end() puts the descriptor back, which lets the reader meet end of file and
 * wakes untilEnd.
 */
#include "support/pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <string_view>
#include <tuple>

namespace lumara::test {

std::size_t fillPipe(int writeEnd) {
    // Non-blocking mode makes write fail once the pipe is full, which ends the loops below;
    // otherwise the call would hang.
    const int flags = ::fcntl(writeEnd, F_GETFL);
    ::fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(65536, '.');
    std::size_t filled = 0;
    // Large pieces first, then single bytes: a small write goes in whole or not at all, so only
    // single bytes fill the last gap.
    for (const std::size_t piece : {chunk.size(), std::size_t{1}}) {
        for (ssize_t n; (n = ::write(writeEnd, chunk.data(), piece)) > 0;) filled += static_cast<std::size_t>(n);
    }
    ::fcntl(writeEnd, F_SETFL, flags);
    return filled;
}

// thread_ is declared last in the class, so the mutex, the flags and text_ exist before run()
// starts using them.
PipeReader::PipeReader(int fd) : fd_(fd), thread_([this] { run(); }) {}

PipeReader::~PipeReader() {
    stop_ = true;
    thread_.join();
}

void PipeReader::run() {
    char chunk[65536];
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms wait bounds how long the destructor's join takes to see stop_ when nothing
        // arrives.
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        std::scoped_lock lock(mu_);
        if (n <= 0) {
            atEnd_ = true;
            ended_.notify_all();
            return;
        }
        text_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string PipeReader::text() {
    std::scoped_lock lock(mu_);
    return text_;
}

std::string PipeReader::untilEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    ended_.wait_for(lock, timeout, [this] { return atEnd_; });
    return text_;
}

DescriptorCapture::DescriptorCapture(int fd) : fd_(fd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe to capture descriptor " << fd << " in";
        return;
    }
    readEnd_ = fds[0];
    writeEnd_ = fds[1];
    reader_ = std::make_unique<PipeReader>(readEnd_);
    // If fd was not open, this gives -1, and end() closes fd_ instead of restoring it.
    saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    ::dup2(writeEnd_, fd_);
}

DescriptorCapture::~DescriptorCapture() { std::ignore = end(); }

std::string DescriptorCapture::text() {
    if (!reader_) return text_;
    return reader_->text();
}

std::string DescriptorCapture::end(std::chrono::milliseconds timeout) {
    // A second call returns the text already kept, so the destructor can call end() regardless.
    if (!reader_) return text_;
    // Once neither the descriptor nor the pipe's own write end leads into the pipe, its reader
    // meets the end of it.
    if (saved_ >= 0) {
        ::dup2(saved_, fd_);
        ::close(saved_);
    } else {
        ::close(fd_);
    }
    ::close(writeEnd_);
    text_ = reader_->untilEnd(timeout);
    // This joins the reading thread, so it must come before readEnd_ is closed; otherwise the
    // thread could poll a closed or reused descriptor.
    reader_.reset();
    ::close(readEnd_);
    return text_;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        // "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a", since at then equals the size.
        at = end + 1;
    }
    return lines;
}

bool hasLogStamp(const std::string& line) {
    static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        // Only the shape counts, so "9999/99/99 99:99:99 " passes too.
        if (kShape[i] == 'd' ? !std::isdigit(c) : c != static_cast<unsigned char>(kShape[i])) return false;
    }
    return true;
}

}  // namespace lumara::test
