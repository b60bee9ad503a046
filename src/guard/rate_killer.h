// The rate killer: one per-second event counter shared by the rate gate and the port monitors;
// ends the process with status 1 the moment a second's count goes over the limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "server/http_types.h"

namespace lumara {

/// Wall-clock reader, injectable for tests.
using WallClock = std::chrono::system_clock::time_point (*)();

struct RateKiller {
    std::int64_t limit;
    std::mutex mu;                                 ///< guards window and count
    std::chrono::system_clock::time_point window;  ///< start of the window, a whole second
    std::int64_t count = 0;
    WallClock clock = &std::chrono::system_clock::now;

    /// The rate gate: counts every request before handing it to `next`; the request that
    /// goes over the limit ends the process and is never answered.
    Routing wrap(Routing next);
    /// Counts one event from a port monitor; returns only while within the limit. Never starts
    /// a new window.
    void recordPacket();
    /// The reset task: once a second reports and clears the count. Never returns.
    [[noreturn]] void resetCounter();
    /// One step of the reset task: clears the count and starts a new window at the current whole
    /// second, then logs the count it cleared when anything was counted.
    void tick();
};

/// When the reset task's next tick falls due, given the tick just handled (`due`, on the grid
/// of whole periods from the task's start) and the time it finished: one period later, or, when
/// that moment has already passed, the latest grid point passed, which fires at once; the ticks
/// missed before it are dropped, never caught up.
std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::time_point now);

/// Creates the process's rate killer and starts its reset task on a thread of its own.
/// The instance lives until the process ends.
RateKiller& newRateKiller(std::int64_t limit);

}  // namespace lumara
