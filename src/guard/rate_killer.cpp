// The rate killer: the shared per-second counter, the rate gate in front of the router, and the
// reset task that reports and clears the count once a second.
#include "guard/rate_killer.h"

#include <string>
#include <thread>
#include <utility>

#include "log.h"

namespace lumara {

using namespace std::chrono_literals;

namespace {

constexpr auto kTickPeriod = 1s;

std::chrono::system_clock::time_point wholeSecond(std::chrono::system_clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t);
}

}  // namespace

Routing RateKiller::wrap(Routing next) {
    return [this, next = std::move(next)](const Request& request) -> Routed {
        std::int64_t c;
        {
            std::scoped_lock lock(mu);
            const auto t = wholeSecond(clock());
            if (t > window) {
                window = t;
                count = 0;
            }
            c = ++count;
        }
        // Decided outside the lock: dying waits for its line to be written, and the other
        // threads' events must not queue up behind it.
        if (c > limit) die("CRITICAL: request rate exceeded " + std::to_string(limit) + " req/s - shutting down");
        return next(request);
    };
}

void RateKiller::recordPacket() {
    std::int64_t c;
    {
        std::scoped_lock lock(mu);
        c = ++count;
    }
    if (c > limit) {
        die("CRITICAL: attack detected - " + std::to_string(c) + " packets/sec exceeded limit of " +
            std::to_string(limit) + " - SHUTTING DOWN");
    }
}

void RateKiller::tick() {
    std::string report;
    {
        std::scoped_lock lock(mu);
        // Formatted under the lock, so that the reported figure is exactly the one being cleared;
        // logged after it, so that no event ever waits for the logger.
        if (count > 0)
            report = "📊 Rate: " + std::to_string(count) + " packets/sec (limit: " + std::to_string(limit) + ")";
        count = 0;
        window = wholeSecond(clock());
    }
    if (!report.empty()) logLine(report);
}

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

RateKiller& newRateKiller(std::int64_t limit) {
    auto* rk = new RateKiller;  // lives until the process ends, shared by every task
    rk->limit = limit;
    rk->window = wholeSecond(rk->clock());
    std::thread([rk] { rk->resetCounter(); }).detach();
    return *rk;
}

}  // namespace lumara
