// Port monitors: blocking loops on plain sockets, each on a thread of its own, so that a flood
// on port 80 or 53 costs the HTTP server nothing but the shared counter.
#include "guard/monitors.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "base/listen_socket.h"
#include "base/log.h"

namespace lumara {

using namespace std::chrono_literals;

namespace {

/// How long a monitor rests after a failed accept or receive, so that an error that persists
/// (out of descriptors, out of memory) does not keep a core busy.
constexpr auto kFailurePause = 5ms;

Result<int> openSocket(int type, std::uint16_t port) {
    Result<ListenSocket> socket = openListenSocket(type, port);
    if (!socket) return Failure{socket.error()};
    return socket->fd;
}

}  // namespace

Result<int> listenTCP(std::uint16_t port) { return openSocket(SOCK_STREAM, port); }

Result<int> listenUDP(std::uint16_t port) { return openSocket(SOCK_DGRAM, port); }

void countConnections(RateKiller& rateKiller, int listener) {
    for (;;) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            // An interrupted call or a connection the client gave up before it was accepted
            // says nothing about the next one; anything else may persist.
            if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(kFailurePause);
            continue;
        }
        rateKiller.recordPacket();
        ::close(connection);
    }
}

void countDatagrams(RateKiller& rateKiller, int socket) {
    std::array<std::byte, 1024> buffer;  // the one buffer for every datagram; never looked at
    for (;;) {
        const ssize_t received = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (received < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(kFailurePause);
            continue;
        }
        rateKiller.recordPacket();
    }
}

void monitorTCP(RateKiller& rateKiller, std::uint16_t port, const std::function<void()>& settled) {
    const Result<int> listener = listenTCP(port);
    if (!listener) {
        logLine("Warning: TCP monitor on :" + std::to_string(port) + " failed: " + listener.error());
        if (settled) settled();
        return;
    }
    logLine("🔍 TCP attack monitor active on :" + std::to_string(port));
    if (settled) settled();
    countConnections(rateKiller, *listener);
}

void monitorUDP(RateKiller& rateKiller, std::uint16_t port, const std::function<void()>& settled) {
    const Result<int> socket = listenUDP(port);
    if (!socket) {
        logLine("Warning: UDP monitor on :" + std::to_string(port) + " failed: " + socket.error());
        if (settled) settled();
        return;
    }
    logLine("🔍 UDP attack monitor active on :" + std::to_string(port));
    if (settled) settled();
    countDatagrams(rateKiller, *socket);
}

}  // namespace lumara
