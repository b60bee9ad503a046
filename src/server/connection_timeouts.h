// The time limits of a connection's phases: how long the server waits on a client before it
// gives up on it.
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
};

}  // namespace lumara
