// A minimal HTTP client over loopback for integration tests: raw bytes in, parsed replies out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumara::test {

using namespace std::chrono_literals;

struct HTTPReply {
    int status = 0;
    std::string statusLine;  ///< "HTTP/1.1 200 OK"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    /// The first value of a header (case-insensitive), or empty.
    std::string header(std::string_view name) const;
    /// Every value of a header, in order.
    std::vector<std::string> headerValues(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    /// The first Set-Cookie line that sets the cookie `name` (to a value, or to nothing to
    /// clear it), attributes and all; empty when none does.
    std::string setCookie(std::string_view name) const;
};

/// What a reply answers: a request whose reply may carry a body, or a HEAD, whose reply never does.
enum class ReplyTo { request, head };

/// A connection to host:port that stays open across requests.
class Connection {
public:
    /// Connects to host:port, from the IPv4 address `source` when given (127.0.0.2, 127.0.0.3,
    /// ... are all this machine: clients that the server tells apart).
    explicit Connection(std::uint16_t port, std::string host = "127.0.0.1", std::string source = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return fd_ >= 0; }
    /// Sends all of `bytes`; false when the peer has gone or took nothing for kSendBound.
    bool send(std::string_view bytes);
    /// Reads one reply (headers, then a body by Content-Length or chunked, or until close).
    /// The reply to a HEAD carries no body. Nothing on time-out or close first.
    std::optional<HTTPReply> readReply(ReplyTo answering = ReplyTo::request, std::chrono::milliseconds timeout = 5s);
    /// Reads until the peer closes or `timeout`; returns everything read.
    std::string readAll(std::chrono::milliseconds timeout = 5s);
    /// Whether the peer has closed (read returns end of stream) within `timeout`.
    bool closedByPeer(std::chrono::milliseconds timeout = 2s);

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

/// One request on a fresh connection: sends `method target HTTP/1.1` with Host, the given
/// headers, Content-Length when there is a body, and Connection: close.
std::optional<HTTPReply> httpRequest(std::uint16_t port, std::string_view method, std::string_view target,
                                     std::vector<std::pair<std::string, std::string>> headers = {},
                                     std::string_view body = {}, std::string host = "127.0.0.1");

/// A URL-encoded form body of `fields`, names and values percent-encoded, in the order given.
std::string encodeForm(const std::vector<std::pair<std::string, std::string>>& fields);

/// Sends `bytes` on a fresh connection and returns everything read until close or `timeout`.
std::string rawExchange(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout = 3s);

/// How long a blocking connect or send of a test's connection may wait (SO_SNDTIMEO): a server
/// that stops reading fails the test instead of holding it until ctest's time-out.
inline constexpr std::chrono::seconds kSendBound{30};

/// Opens a TCP socket (SOCK_CLOEXEC plus `extraFlags`, such as SOCK_NONBLOCK) and connects it
/// to `host` (an IPv4 address, or IPv6 when it holds ':') and `port`, within kSendBound. Returns
/// the descriptor, or -1 when no socket could be opened; `rc` is connect's result, with errno as
/// it left it. An IPv4 `source` is the address the connection comes from.
int connectLoopback(const std::string& host, std::uint16_t port, int extraFlags, int& rc,
                    const std::string& source = {});

/// A TCP socket listening on 127.0.0.1 at a port the system chose, for a test that serves the
/// other end of a connection itself; closed with the object. A socket that cannot be opened
/// fails the test, and the listener has port 0.
class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return port_; }
    /// The next connection's descriptor (the caller's to close), waiting at most `timeout`;
    /// -1, and a test failure, when none came.
    int accept(std::chrono::milliseconds timeout = 5s);

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

/// Parses one reply from the front of `bytes`; nothing if incomplete.
std::optional<HTTPReply> parseReply(std::string_view bytes, ReplyTo answering = ReplyTo::request,
                                    std::size_t* consumed = nullptr);

}  // namespace lumara::test
