// Port monitors: blocking loops on plain sockets, each on a thread of its own, so that a flood
// on port 80 or 53 costs the HTTP server nothing but the shared counter.
#include "guard/monitors.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "log.h"
#include "text.h"

namespace lumara {

using namespace std::chrono_literals;

namespace {

/// How long a monitor rests after a failed accept or receive, so that an error that persists
/// (out of descriptors, out of memory) does not keep a core busy.
constexpr auto kFailurePause = 5ms;

/// "listen tcp :80: bind: address already in use": the operation, the system call that failed
/// and the system's reason, worded as the HTTP server words its own listen failure.
std::string errorText(std::string_view operation, std::string_view call, int error) {
    std::string reason = std::error_code(error, std::system_category()).message();
    if (!reason.empty()) reason[0] = asciiLower(reason[0]);
    std::string text(operation);
    text.append(": ").append(call).append(": ").append(reason);
    return text;
}

Result<int> openSocket(int type, std::uint16_t port) {
    const std::string operation =
        std::string(type == SOCK_STREAM ? "listen tcp :" : "listen udp :") + std::to_string(port);
    const auto fail = [&](int fd, std::string_view call) -> Result<int> {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        return Failure{errorText(operation, call, error)};
    };

    // One dual-stack socket serves IPv4 (as mapped addresses) and IPv6 alike; a system without
    // IPv6 gets a plain IPv4 socket instead.
    bool v6 = true;
    int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        const int off = 0;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        v6 = false;
        fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(fd, "socket");
    }

    if (type == SOCK_STREAM) {
        // The monitor closes every connection first, so its side keeps them in TIME_WAIT; without
        // this a restart right after the guard ended the process could not bind the port.
        const int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail(fd, "setsockopt");
    }

    int bound;
    if (v6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (bound != 0) return fail(fd, "bind");

    if (type == SOCK_STREAM && ::listen(fd, SOMAXCONN) != 0) return fail(fd, "listen");
    return fd;
}

}  // namespace

Result<int> listenTCP(std::uint16_t port) { return openSocket(SOCK_STREAM, port); }

Result<int> listenUDP(std::uint16_t port) { return openSocket(SOCK_DGRAM, port); }

void countConnections(RateKiller& rk, int listener) {
    for (;;) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            // An interrupted call or a connection the client gave up before it was accepted
            // says nothing about the next one; anything else may persist.
            if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(kFailurePause);
            continue;
        }
        rk.recordPacket();
        ::close(connection);
    }
}

void countDatagrams(RateKiller& rk, int socket) {
    std::array<std::byte, 1024> buffer;  // the one buffer for every datagram; never looked at
    for (;;) {
        const ssize_t received = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (received < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(kFailurePause);
            continue;
        }
        rk.recordPacket();
    }
}

void monitorTCP(RateKiller& rk, std::uint16_t port) {
    const Result<int> listener = listenTCP(port);
    if (!listener) {
        logLine("Warning: TCP monitor on :" + std::to_string(port) + " failed: " + listener.error());
        return;
    }
    logLine("🔍 TCP attack monitor active on :" + std::to_string(port));
    countConnections(rk, *listener);
}

void monitorUDP(RateKiller& rk, std::uint16_t port) {
    const Result<int> socket = listenUDP(port);
    if (!socket) {
        logLine("Warning: UDP monitor on :" + std::to_string(port) + " failed: " + socket.error());
        return;
    }
    logLine("🔍 UDP attack monitor active on :" + std::to_string(port));
    countDatagrams(rk, *socket);
}

}  // namespace lumara
