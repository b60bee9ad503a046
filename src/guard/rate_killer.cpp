// The rate killer: the shared per-second counter, the rate gate's count of each request, and
// the reset task that reports and clears the count once a second.
#include "guard/rate_killer.h"

#include <string>
#include <thread>
#include <utility>

#include "base/log.h"

namespace lumara {

using namespace std::chrono_literals;

namespace {

constexpr auto kTickPeriod = 1s;

std::chrono::system_clock::time_point wholeSecond(std::chrono::system_clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t);
}

}  // namespace

RateKiller::RateKiller(std::int64_t limit, WallClock clock)
    : limit_(limit), window_(wholeSecond(clock())), clock_(clock) {}

RateKiller::RateKiller(std::int64_t limit, std::function<void(std::int64_t count)> reported) : RateKiller(limit) {
    reported_ = std::move(reported);
}

void RateKiller::countRequest() {
    const auto t = wholeSecond(clock_());
    const std::int64_t c = t > window_.load(std::memory_order_acquire)
                               ? countInLaterSecond(t)
                               : count_.fetch_add(1, std::memory_order_relaxed) + 1;
    // Decided outside the lock: dying waits for its line to be written, and the other
    // threads' events must not queue up behind it.
    if (c > limit_) die("CRITICAL: request rate exceeded " + std::to_string(limit_) + " req/s - shutting down");
}

std::int64_t RateKiller::countInLaterSecond(std::chrono::system_clock::time_point t) {
    std::scoped_lock lock(mu_);
    if (t > window_.load(std::memory_order_relaxed)) {
        // An event counted concurrently before the clear belongs to the window that ends here,
        // one counted after it to the new one: either way its count is its window's own.
        count_.store(0, std::memory_order_relaxed);
        window_.store(t, std::memory_order_release);
    }
    return count_.fetch_add(1, std::memory_order_relaxed) + 1;
}

void RateKiller::recordPacket() {
    const std::int64_t c = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (c > limit_) {
        die("CRITICAL: attack detected - " + std::to_string(c) + " packets/sec exceeded limit of " +
            std::to_string(limit_) + " - SHUTTING DOWN");
    }
}

void RateKiller::tick() {
    std::string report;
    std::int64_t cleared;
    {
        std::scoped_lock lock(mu_);
        // Taken and cleared in one step, so that the reported figure is exactly the one being
        // cleared; logged after the lock, so that no window waits for the logger.
        cleared = count_.exchange(0, std::memory_order_relaxed);
        if (cleared > 0)
            report = "📊 Rate: " + std::to_string(cleared) + " packets/sec (limit: " + std::to_string(limit_) + ")";
        window_.store(wholeSecond(clock_()), std::memory_order_release);
    }
    if (report.empty()) return;
    logLine(report);
    if (reported_) reported_(cleared);
}

std::int64_t RateKiller::count() { return count_.load(std::memory_order_relaxed); }

std::chrono::system_clock::time_point RateKiller::window() { return window_.load(std::memory_order_acquire); }

std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::time_point now) {
    const auto next = due + kTickPeriod;
    if (next > now) return next;
    return due + (now - due) / kTickPeriod * kTickPeriod;
}

void RateKiller::resetCounter() {
    // The steady clock, so that a change of the wall clock neither stalls nor hurries the ticks.
    auto due = std::chrono::steady_clock::now() + kTickPeriod;
    for (;;) {
        std::this_thread::sleep_until(due);
        tick();
        due = nextTick(due, std::chrono::steady_clock::now());
    }
}

RateKiller& newRateKiller(std::int64_t limit, std::function<void(std::int64_t count)> reported) {
    auto* killer = new RateKiller(limit, std::move(reported));  // lives until the process ends, shared by every task
    std::thread([killer] { killer->resetCounter(); }).detach();
    return *killer;
}

}  // namespace lumara
