/*
 * Sends HTTP requests over loopback sockets and turns the bytes that come back into replies.
 * connectLoopback opens a descriptor, Connection::fill appends what it receives to buffer_, and
 * parseReply cuts one reply off the front, reporting how many bytes it used so that the rest stays
 * for the next readReply. httpRequest and rawExchange each use a Connection for a single exchange.
 * Client failures come back as values, while LoopbackListener, the serving side, records a test
 * failure.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "server/http/url.h"

namespace lumara::test {

std::string HTTPReply::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return {};
}

std::vector<std::string> HTTPReply::headerValues(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) values.push_back(v);
    return values;
}

// The size test must come before v[name.size()] is read. The '=' test stops a name from matching a
// longer one: asking for "sid" passes over "sid2=x" and takes "sid=x; Path=/".
std::string HTTPReply::setCookie(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, "Set-Cookie") && v.size() > name.size() && v.starts_with(name) && v[name.size()] == '=')
            return v;
    return {};
}

bool HTTPReply::hasHeader(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return true;
    return false;
}

// When -1 is returned, rc has not been written, so callers must test the descriptor before they
// look at rc. A descriptor of 0 or more belongs to the caller even when rc reports a failure.
int connectLoopback(const std::string& host, std::uint16_t port, int extraFlags, int& rc, const std::string& source) {
    const bool v6 = host.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | extraFlags, 0);
    if (fd < 0) return -1;
    // This has to be set before connect, because on Linux the send time-out also bounds a blocking
    // connect.
    const timeval sendBound{kSendBound.count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendBound, sizeof sendBound);
    // The source address must be bound before connecting. Its port stays 0, so the system picks
    // one, and a failed bind is reported through rc just as a failed connect is. For an IPv6 host,
    // source is ignored.
    if (!source.empty() && !v6) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            rc = -1;
            return fd;
        }
    }
    if (v6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    return fd;
}

LoopbackListener::LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address still has port 0 here, which asks the system for a free port; getsockname then
    // reads back the one it chose. Each step runs only if those before it succeeded, and after a
    // failure port_ stays 0, which accept() takes as having no listener.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "no listening socket on loopback: " << std::strerror(errno);
        return;
    }
    port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
}

int LoopbackListener::accept(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (port_ == 0 || ::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
        ADD_FAILURE() << "no connection to loopback port " << port_ << " within " << timeout.count() << " ms";
        return -1;
    }
    const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) ADD_FAILURE() << "accept on loopback port " << port_ << ": " << std::strerror(errno);
    return accepted;
}

std::string encodeForm(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        // Each field adds at least its "=", so body is empty only before the first field, even
        // when a name and its value are both empty.
        if (!body.empty()) body.push_back('&');
        body += percentEncode(name) + "=" + percentEncode(value);
    }
    return body;
}

Connection::Connection(std::uint16_t port, std::string host, std::string source) {
    int rc;
    fd_ = connectLoopback(host, port, 0, rc, source);
    if (fd_ < 0) return;
    // A refused connection is closed here, so that fd_ >= 0 alone means connected.
    if (rc != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Small writes then go out at once instead of being held back until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and end the
        // test process. send may take only part of the bytes, so the loop goes on with the
        // remainder.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Does at most one poll and one recv, and returns true only when bytes were added to buffer_.
// After false, eof_ tells the end of the stream from a passed deadline; a recv error such as a
// reset counts as the end too.
bool Connection::fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_ || fd_ < 0) return false;
    // The cast cuts off fractions, so 0.6 ms left becomes 0 and counts as time run out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<HTTPReply> parseReply(std::string_view bytes, ReplyTo answering, std::size_t* consumed) {
    const bool forHead = answering == ReplyTo::head;
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    HTTPReply reply;
    std::string_view head = bytes.substr(0, end);
    std::size_t lineEnd = head.find("\r\n");
    reply.statusLine = std::string(head.substr(0, lineEnd));
    // "HTTP/1.1 200" has 12 characters and its code starts at offset 9; atoi stops at the space
    // after it. A shorter line leaves status at 0.
    if (reply.statusLine.size() >= 12) reply.status = std::atoi(reply.statusLine.c_str() + 9);
    // lineEnd is the end of the line just handled. head excludes the blank line, so the last
    // header finds no "\r\n" and sets lineEnd to npos, which ends the loop, also by way of the
    // continue for a line without a colon.
    while (lineEnd != std::string_view::npos) {
        head.remove_prefix(lineEnd + 2);
        lineEnd = head.find("\r\n");
        const std::string_view line = head.substr(0, lineEnd);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    std::size_t pos = end + 4;
    // Such replies end at the blank line even if they carry a Content-Length; waiting for that
    // many bytes would never finish.
    const bool noBody =
        forHead || reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
    if (!noBody) {
        if (iequals(reply.header("Transfer-Encoding"), "chunked")) {
            for (;;) {
                const std::size_t sizeEnd = bytes.find("\r\n", pos);
                if (sizeEnd == std::string_view::npos) return std::nullopt;
                // strtoul stops at the first character that is no hex digit, so "1a;x=y" gives 26.
                const std::size_t size =
                    std::strtoul(std::string(bytes.substr(pos, sizeEnd - pos)).c_str(), nullptr, 16);
                pos = sizeEnd + 2;
                // The 2 is for the line break after the data. In "5\r\nhello\r\n0\r\n\r\n", pos
                // goes from 0 to 3, to 10 after "hello", to 13 after the size 0, and ends at 15.
                if (bytes.size() < pos + size + 2) return std::nullopt;
                reply.body.append(bytes.substr(pos, size));
                pos += size + 2;
                if (size == 0) break;
            }
        } else if (reply.hasHeader("Content-Length")) {
            const std::size_t length = std::strtoul(reply.header("Content-Length").c_str(), nullptr, 10);
            if (bytes.size() < pos + length) return std::nullopt;
            reply.body = std::string(bytes.substr(pos, length));
            pos += length;
        } else {
            reply.body = std::string(bytes.substr(pos));  // until close; the caller read it all
            pos = bytes.size();
        }
    }
    if (consumed) *consumed = pos;
    return reply;
}

std::optional<HTTPReply> Connection::readReply(ReplyTo answering, std::chrono::milliseconds timeout) {
    const bool forHead = answering == ReplyTo::head;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::size_t consumed = 0;
        const std::size_t headEnd = buffer_.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            auto probe = parseReply(buffer_, answering, &consumed);
            // A reply without a length parses as whole at any moment: "HTTP/1.1 200 OK\r\n\r\nab"
            // gives the body "ab" though more may follow. It is therefore held back until eof_ is
            // set.
            const bool untilClose = probe && !forHead && !probe->hasHeader("Content-Length") &&
                                    !probe->hasHeader("Transfer-Encoding") && probe->status != 304 &&
                                    probe->status != 204 && probe->status >= 200;
            if (probe && (!untilClose || eof_)) {
                buffer_.erase(0, consumed);
                return probe;
            }
        }
        if (!fill(deadline)) {
            // fill may just have found the end without adding bytes, and this completes a reply
            // that runs until close. On a time-out buffer_ is kept, so a later call can carry on
            // from it.
            if (eof_ && headEnd != std::string::npos) {
                auto last = parseReply(buffer_, answering, &consumed);
                if (last) buffer_.erase(0, consumed);
                return last;
            }
            return std::nullopt;
        }
    }
}

std::string Connection::readAll(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {}
    std::string all = std::move(buffer_);
    // A moved-from string has unspecified contents, so it is emptied explicitly.
    buffer_.clear();
    return all;
}

bool Connection::closedByPeer(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Bytes that arrive during the wait stay in buffer_ for a later readReply or readAll.
    while (fill(deadline)) {}
    return eof_;
}

std::optional<HTTPReply> httpRequest(std::uint16_t port, std::string_view method, std::string_view target,
                                     std::vector<std::pair<std::string, std::string>> headers, std::string_view body,
                                     std::string host) {
    Connection connection(port, host);
    if (!connection.connected()) return std::nullopt;
    std::string request;
    request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
    for (const auto& [name, value] : headers) request.append(name).append(": ").append(value).append("\r\n");
    if (!body.empty()) request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    request.append("Connection: close\r\n\r\n").append(body);
    if (!connection.send(request)) return std::nullopt;
    return connection.readReply(method == "HEAD" ? ReplyTo::head : ReplyTo::request);
}

std::string rawExchange(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout) {
    Connection connection(port);
    if (!connection.connected()) return {};
    // The result is not checked, because a server may answer and close before it has taken all the
    // bytes, and that answer is still read.
    connection.send(bytes);
    return connection.readAll(timeout);
}

}  // namespace lumara::test
