// The dual-stack opener on plain sockets, so that the port monitors need no I/O library.
#include "base/listen_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/text.h"

namespace lumara {

std::string reasonText(std::string message) {
    if (!message.empty()) message[0] = asciiLower(message[0]);
    return message;
}

std::string reasonText(int error) { return reasonText(std::error_code(error, std::system_category()).message()); }

std::string listenErrorText(std::string_view network, std::uint16_t port, std::string_view call,
                            std::string_view reason) {
    std::string text("listen ");
    text.append(network).append(" :");
    appendDecimal(text, port);
    text.append(": ").append(call).append(": ").append(reason);
    return text;
}

Result<ListenSocket> openListenSocket(int type, std::uint16_t port) {
    const auto fail = [&](int fd, std::string_view call) -> Result<ListenSocket> {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        return Failure{listenErrorText(type == SOCK_STREAM ? "tcp" : "udp", port, call, reasonText(error))};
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
        // A server closes connections first and so keeps them in TIME_WAIT on its side; without
        // this a restart right after the process ended could not bind the port.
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
    return ListenSocket{fd, v6};
}

}  // namespace lumara
