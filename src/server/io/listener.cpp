// The listening socket: port text, dual-stack listener, descriptor limit, accept back-off.
#include "server/io/listener.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "base/listen_socket.h"
#include "base/text.h"

namespace lumara {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The first and the longest pause of the sequence that nextAcceptPause steps through.
constexpr auto kFirstAcceptPause = 5ms;
constexpr auto kLongestAcceptPause = 1s;

}  // namespace

std::string errorText(const boost::system::error_code& ec) { return reasonText(ec.message()); }

// Checks run from the malformed address to the unknown name to the number out of range, and the
// first that applies picks the message. So "http" is an unknown port, while "-80" and "70000" are
// invalid ones.
Result<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty()) return std::uint16_t{0};
    const auto error = [](std::string_view first, std::string_view second, std::string_view third) {
        std::string message(first);
        message.append(second).append(third);
        return Failure{std::move(message)};
    };
    // The listen address is ":" + text, so these make the address itself malformed.
    std::string address(":");
    address.append(text);
    // Colons are looked for before brackets, so "[::1]" is reported for its colons.
    if (text.find(':') != std::string_view::npos)
        return error("listen tcp: address ", address, ": too many colons in address");
    if (text.find('[') != std::string_view::npos)
        return error("listen tcp: address ", address, ": unexpected '[' in address");
    if (text.find(']') != std::string_view::npos)
        return error("listen tcp: address ", address, ": unexpected ']' in address");
    std::string_view digits = text;
    bool negative = false;
    // The text is not empty here, so front() has a character to read. The sign is cut off because
    // isDecimal and parseDecimal get the digits alone.
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (!digits.empty() && !isDecimal(digits)) return error("listen tcp: lookup tcp/", text, ": unknown port");
    const std::optional<std::uint64_t> value = digits.empty() ? 0 : parseDecimal(digits, 65535);
    // A minus sign is accepted only before zero: "-0" gives port 0.
    if (!value || (negative && *value != 0)) return error("listen tcp: address ", text, ": invalid port");
    return static_cast<std::uint16_t>(*value);
}

Result<void> openListener(tcp::acceptor& acceptor, std::uint16_t port) {
    const Result<ListenSocket> socket = openListenSocket(SOCK_STREAM, port);
    if (!socket) return Failure{socket.error()};
    boost::system::error_code ec;
    // The acceptor must be told the family the socket was really opened with, IPv4 where there was
    // no IPv6. Once this succeeds the acceptor owns the descriptor.
    acceptor.assign(socket->v6 ? tcp::v6() : tcp::v4(), socket->fd, ec);
    // After a failed assign nothing else owns the descriptor, so it is closed here. In the later
    // failure the acceptor already holds it and closes it itself.
    if (ec) {
        ::close(socket->fd);
        return Failure{listenErrorText("tcp", port, "socket", errorText(ec))};
    }
    acceptor.non_blocking(true, ec);
    if (ec) return Failure{listenErrorText("tcp", port, "ioctl", errorText(ec))};
    return {};
}

void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    // Failure is ignored on purpose: the process then keeps the soft limit it had.
    std::ignore = setrlimit(RLIMIT_NOFILE, &limit);
}

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
    // The cases below are errno values, and the same numbers mean other things in other
    // categories.
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNRESET:
        case ETIMEDOUT:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case ENOPROTOOPT:
        case EOPNOTSUPP: return true;
        default: return false;
    }
}

// Successive failures give 5, 10, 20, 40, 80, 160, 320 and 640 ms; the next doubling, 1280 ms, is
// cut to 1 s.
std::chrono::milliseconds nextAcceptPause(std::chrono::milliseconds previous) {
    if (previous <= 0ms) return kFirstAcceptPause;
    return std::min<std::chrono::milliseconds>(previous * 2, kLongestAcceptPause);
}

// With a first failure at 0 ms, the pause ends at 5 ms and is logged. Another loop failing at 2 ms
// gets the same end and 0 to log. A failure at 5 ms or later starts the 10 ms pause.
AcceptBackoff::Pause AcceptBackoff::failed(Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    failing_.store(true, std::memory_order_relaxed);
    if (now < until_) return {until_, 0ms};
    pause_ = nextAcceptPause(pause_);
    until_ = now + pause_;
    return {until_, pause_};
}

void AcceptBackoff::succeeded() {
    // Keeps the usual successful accept off the mutex. Relaxed order is enough, since the flag is
    // only a hint and the pause itself is read and written under the lock.
    if (!failing_.load(std::memory_order_relaxed)) return;
    const std::lock_guard lock(mutex_);
    failing_.store(false, std::memory_order_relaxed);
    pause_ = 0ms;
    until_ = {};
}

std::string formatPause(std::chrono::milliseconds pause) {
    std::string text;
    // Only whole seconds are written in seconds: 1000 ms becomes "1s", 1500 ms stays "1500ms".
    if (pause >= 1s && pause % 1s == 0ms) {
        appendDecimal(text, static_cast<std::uint64_t>(pause / 1s));
        text.push_back('s');
    } else {
        appendDecimal(text, static_cast<std::uint64_t>(pause.count()));
        text.append("ms");
    }
    return text;
}

std::string endpointText(const tcp::endpoint& endpoint) {
    std::string text;
    const auto address = endpoint.address();
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    if (address.is_v6()) text.append("[").append(address.to_string()).append("]");
    else text.append(address.to_string());
    text.push_back(':');
    appendDecimal(text, endpoint.port());
    return text;
}

std::string acceptFailureText(const tcp::endpoint& where, const boost::system::error_code& ec) {
    std::string text = "accept tcp ";
    text.append(endpointText(where)).append(": accept4: ").append(errorText(ec));
    return text;
}

std::string acceptErrorLine(const tcp::endpoint& where, const boost::system::error_code& ec,
                            std::chrono::milliseconds pause) {
    std::string line = "http: Accept error: ";
    line.append(acceptFailureText(where, ec)).append("; retrying in ").append(formatPause(pause));
    return line;
}

}  // namespace lumara
