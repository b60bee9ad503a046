// The service manager's notifications through libsystemd's sd_notify, which sends nothing where
// NOTIFY_SOCKET is unset.
#include "cli/service_notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace lumara {

void notifyServiceManager(std::string_view state) {
    const std::string text(state);
    sd_notify(0, text.c_str());
}

bool hasServiceManager() { return std::getenv("NOTIFY_SOCKET") != nullptr; }

std::string rateStatus(std::int64_t count, std::int64_t limit) {
    return "Rate: " + std::to_string(count) + " packets/sec (limit: " + std::to_string(limit) + ")";
}

void Readiness::up() {
    if (pending_.fetch_sub(1) == 1) notifyServiceManager("READY=1\nSTATUS=" + status_);
}

void startWatchdog(std::function<bool()> allAlive) {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
    // A third of the interval: a round that finds a thread behind costs one keep-alive, and the
    // service manager gives up only when a whole interval passes without one, so a thread held
    // up for a moment is no restart, and one that hangs is within an interval and a third.
    const auto period = std::chrono::microseconds(usec / 3);
    try {
        std::thread([period, allAlive = std::move(allAlive)] {
            for (auto due = std::chrono::steady_clock::now();;) {
                std::this_thread::sleep_until(due);
                if (allAlive()) notifyServiceManager("WATCHDOG=1");
                // Rounds missed while the process was stopped are not caught up.
                due = std::max(due + period, std::chrono::steady_clock::now());
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread: no keep-alives, and the service manager restarts the process, which is
        // what it should do for a server that cannot start a thread.
    }
}

}  // namespace lumara
