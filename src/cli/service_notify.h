// What the server tells systemd as a service of Type=notify: that it is ready once the HTTP
// listener and both monitors are up, a short status with the last rate figure, and keep-alives
// for the watchdog while every I/O thread still runs what is posted to it. Outside systemd
// (NOTIFY_SOCKET unset) nothing is sent and nothing runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace lumara {

/// Sends `state` (lines of "NAME=value") to the service manager; nothing without NOTIFY_SOCKET.
void notifyServiceManager(std::string_view state);

/// Whether the process has a service manager to tell (NOTIFY_SOCKET is set).
bool hasServiceManager();

/// The status shown for a rate report: "Rate: N packets/sec (limit: L)".
std::string rateStatus(std::int64_t count, std::int64_t limit);

/// The parts the server waits for before it is ready: each part that is up (or, a monitor, that
/// has given up with its warning) calls up() once; the last one sends "READY=1" with `status`.
class Readiness {
public:
    Readiness(int parts, std::string status) : pending_(parts), status_(std::move(status)) {}
    void up();

private:
    std::atomic<int> pending_;
    const std::string status_;
};

/// When the service manager watches the process (sd_watchdog_enabled: WATCHDOG_USEC set, and
/// WATCHDOG_PID unset or this process), starts a thread that every third of the interval runs
/// `allAlive` and sends "WATCHDOG=1" only when it returns true. Nothing otherwise.
void startWatchdog(std::function<bool()> allAlive);

}  // namespace lumara
