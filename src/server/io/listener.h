// The listening socket: the port text, the dual-stack listener, the descriptor limit, and the
// accept errors that pass with a pause (their sequence and log line).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/result.h"

namespace lumara {

/// The system's description of `ec` as a sentence fragment ("address already in use").
std::string errorText(const boost::system::error_code& ec);

/// The port number of a port text: empty means 0 (the system chooses); a decimal number, with
/// an optional sign, must lie in 0..65535 (a sign alone reads as 0). Service names are not
/// looked up. Anything else fails with the error's text.
Result<std::uint16_t> parsePort(std::string_view text);

/// Opens one dual-stack listening socket on every interface (IPv4 alone where IPv6 is
/// missing), non-blocking so that an accept loop can take connections until none waits (its
/// copies by `dup` share the flag), or fails with the error's text.
Result<void> openListener(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port);

/// Thousands of concurrent connections need thousands of descriptors; the soft limit is often
/// far below what the system allows this process. Raises it to the hard limit.
void raiseOpenFileLimit();

/// Failures of accept that pass: out of descriptors or memory, and the network errors of a
/// single pending connection that Linux reports through accept itself.
bool isTemporaryAcceptError(const boost::system::error_code& ec);

/// The pause before the next accept after a temporary failure: 5 ms after the first, doubling
/// with each further one up to 1 s. `previous` is 0 after a successful accept.
std::chrono::milliseconds nextAcceptPause(std::chrono::milliseconds previous);

/// The pause after temporary accept failures, shared by every accept loop of one listener, so
/// that they keep one sequence of pauses and log each once however many loops accept: a loop
/// that fails while a pause runs waits until that pause ends, without a line of its own.
class AcceptBackoff {
public:
    using Clock = std::chrono::steady_clock;

    struct Pause {
        Clock::time_point until;
        /// The pause to log; 0 when the failure falls within one already logged.
        std::chrono::milliseconds logged;
    };

    /// After a failure at `now`: until when to wait (nextAcceptPause after the one before).
    [[nodiscard]] Pause failed(Clock::time_point now);
    /// After a successful accept: the next failure pauses 5 ms again.
    void succeeded();

private:
    std::mutex mutex_;
    std::atomic<bool> failing_{false};
    std::chrono::milliseconds pause_{0};
    Clock::time_point until_{};
};

/// A pause as the log line writes it: "5ms", "640ms", "1s".
std::string formatPause(std::chrono::milliseconds pause);

/// "0.0.0.0:8080" or "[::]:8080".
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

/// The log line of a temporary accept failure on `where` (the acceptor's local endpoint).
std::string acceptErrorLine(const boost::asio::ip::tcp::endpoint& where, const boost::system::error_code& ec,
                            std::chrono::milliseconds pause);

/// The error text that ends the server after a permanent accept failure.
std::string acceptFailureText(const boost::asio::ip::tcp::endpoint& where, const boost::system::error_code& ec);

}  // namespace lumara
