// The time limits of a connection's phases: how long the server waits on a client before it
// gives up on it, and how long a "try again" answer waits before it is sent.
#pragma once

#include <chrono>

namespace lumara {

/// The time a whole request body may take: a 64 KiB form sent at a byte per 29 s would
/// otherwise hold its connection for three weeks.
inline constexpr std::chrono::seconds kBodyTimeLimit{60};

/// How long the server waits on a connection before it gives up on it.
struct ConnectionTimeouts {
    /// A new connection must send its first byte within this.
    std::chrono::steady_clock::duration firstByte = std::chrono::seconds(30);
    /// A request head must be complete within this of its first byte.
    std::chrono::steady_clock::duration head = std::chrono::seconds(30);
    /// A body must make progress at least this often.
    std::chrono::steady_clock::duration bodyProgress = std::chrono::seconds(30);
    /// A body must be complete within this of the end of its head, however steadily it comes.
    std::chrono::steady_clock::duration body = kBodyTimeLimit;
    /// A kept-alive connection idle for this after its last answer is closed.
    std::chrono::steady_clock::duration idle = std::chrono::seconds(75);
    /// An answer must be taken by the client within this.
    std::chrono::steady_clock::duration send = std::chrono::seconds(30);
    /// A closing connection reads and drops what the client still sends for at most this.
    std::chrono::steady_clock::duration drain = std::chrono::seconds(5);
    /// A "try again" answer (503: every hashing place taken, or a registration share full)
    /// waits this long before it is sent. The client's next try cannot come before a place may
    /// have come free, so a connection that retries at once costs a request a second, not
    /// thousands that would feed the rate guard: the refused client pays, as with a rate
    /// limiter that delays rather than rejects.
    std::chrono::steady_clock::duration tryAgainHold = std::chrono::seconds(1);
};

}  // namespace lumara
