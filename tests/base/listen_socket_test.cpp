// The listening sockets' error texts, and the opener's dual-stack socket on loopback.
#include "base/listen_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace lumara {
namespace {

TEST(ListenErrorTextTest, CallAndLoweredReason) {
    EXPECT_EQ(reasonText(EADDRINUSE), "address already in use");
    EXPECT_EQ(reasonText(EACCES), "permission denied");
    EXPECT_EQ(reasonText(std::string("Čas potekel")), "Čas potekel");  // only an ASCII letter is lowered
    EXPECT_EQ(reasonText(std::string()), "");
    EXPECT_EQ(listenErrorText("tcp", 80, "bind", reasonText(EACCES)), "listen tcp :80: bind: permission denied");
    // Port 0 is printed like any other, and the reason is passed through as given.
    EXPECT_EQ(listenErrorText("udp", 0, "socket", "x"), "listen udp :0: socket: x");
}

// Asks the kernel which port the socket got, needed because the test opens on port 0. Returns 0 on
// failure, which the caller rejects.
std::uint16_t boundPort(int fd) {
    // Large enough for either address family; the family filled in decides which structure to read
    // the port from.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

TEST(OpenListenSocketTest, PortTakenTwiceNamesTheBind) {
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
        SCOPED_TRACE(type);
        // Port 0 lets the kernel pick a free port, so the test does not depend on a fixed one.
        // This socket stays open so that the second attempt collides with it.
        const Result<ListenSocket> first = openListenSocket(type, 0);
        ASSERT_TRUE(first) << first.error();
        const std::uint16_t port = boundPort(first->fd);
        ASSERT_NE(port, 0);
        const Result<ListenSocket> second = openListenSocket(type, port);
        EXPECT_FALSE(second);
        EXPECT_EQ(second.error(),
                  listenErrorText(type == SOCK_STREAM ? "tcp" : "udp", port, "bind", "address already in use"));
        // Keeps a failed expectation from leaking the descriptor into the next round.
        if (second) ::close(second->fd);
        ::close(first->fd);
    }
}

}  // namespace
}  // namespace lumara
