// The rate killer: one per-second event counter shared by the rate gate and the port monitors;
// ends the process with status 1 the moment a second's count goes over the limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

namespace lumara {

/// Wall-clock reader, injectable for tests.
using WallClock = std::chrono::system_clock::time_point (*)();

class RateKiller {
public:
    /// A killer with `limit` events a second, its window the whole second `clock` reads now, and
    /// no reset task (newRateKiller starts one); tests give a clock of their own.
    explicit RateKiller(std::int64_t limit, WallClock clock = &std::chrono::system_clock::now);
    /// The same, with `reported` called with each count the reset task reports, after its line.
    RateKiller(std::int64_t limit, std::function<void(std::int64_t count)> reported);
    RateKiller(const RateKiller&) = delete;
    RateKiller& operator=(const RateKiller&) = delete;

    /// The rate gate in front of `next`, any callable (the router): every request is counted
    /// before it is handed to `next`; the request that goes over the limit ends the process
    /// and never reaches `next`, so it is never answered.
    template <class Next>
    auto wrap(Next next) {
        return [this, next = std::move(next)](const auto&... arguments) {
            countRequest();
            return next(arguments...);
        };
    }
    /// Counts one event from a port monitor; returns only while within the limit. Never starts
    /// a new window.
    void recordPacket();
    /// The reset task: once a second reports and clears the count. Never returns.
    [[noreturn]] void resetCounter();
    /// One step of the reset task: clears the count and starts a new window at the current whole
    /// second, then logs the count it cleared when anything was counted.
    void tick();

    std::int64_t limit() const noexcept { return limit_; }
    /// The events counted in the current window.
    std::int64_t count();
    /// The start of the current window, a whole second.
    std::chrono::system_clock::time_point window();

private:
    /// Counts one request of the gate, starting a new window when the clock has reached a later
    /// whole second; returns only while within the limit.
    void countRequest();

    /// Starts a new window at `t` unless one has begun at `t` or later meanwhile, then counts
    /// the request in whichever window is current; returns the count it made.
    std::int64_t countInLaterSecond(std::chrono::system_clock::time_point t);

    std::int64_t limit_;
    /// Held by whoever starts a new window (the gate at a later second, the tick), so that only
    /// one of them clears the count; counting itself takes no lock. Every event lands in exactly
    /// one window's sequence 1, 2, 3, ..., so each window passes exactly `limit_` events.
    std::mutex mu_;
    alignas(64) std::atomic<std::int64_t> count_{0};
    /// The start of the window, a whole second; written only under mu_.
    std::atomic<std::chrono::system_clock::time_point> window_;
    WallClock clock_;
    std::function<void(std::int64_t)> reported_;
};

/// When the reset task's next tick falls due, given the tick just handled (`due`, on the grid
/// of whole periods from the task's start) and the time it finished: one period later, or, when
/// that moment has already passed, the latest grid point passed, which fires at once; the ticks
/// missed before it are dropped, never caught up.
std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::time_point now);

/// Creates the process's rate killer and starts its reset task on a thread of its own.
/// The instance lives until the process ends. `reported`, when given, is called with each count
/// the reset task reports, after its line.
RateKiller& newRateKiller(std::int64_t limit, std::function<void(std::int64_t count)> reported = {});

}  // namespace lumara
