// What counting costs per event: the rate gate in front of the router and a monitor's count,
// alone and with every core counting into the one killer at once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "guard/rate_killer.h"

namespace lumara {
namespace {

// One killer for all threads of a run, as in the server; the limit is never reached and no
// reset task runs, so the gate itself starts a window every whole second.
RateKiller& sharedKiller() {
    static RateKiller& rk = *[] {
        auto* created = new RateKiller;
        created->limit = std::numeric_limits<std::int64_t>::max();
        created->window = std::chrono::floor<std::chrono::seconds>(created->clock());
        return created;
    }();
    return rk;
}

Routed router(const Request&) { return {}; }

// The router alone, called the way the gate calls it: the cost the gate adds is the difference.
void RouterCallAlone(benchmark::State& state) {
    static const Routing next = router;
    const Request request{};
    for (auto _ : state) benchmark::DoNotOptimize(next(request));
    state.SetItemsProcessed(state.iterations());
}

// The one clock reading the gate takes per request, for scale.
void WallClockReading(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(std::chrono::system_clock::now());
}

void RateGate(benchmark::State& state) {
    static const Routing gate = sharedKiller().wrap(router);
    const Request request{};
    for (auto _ : state) benchmark::DoNotOptimize(gate(request));
    state.SetItemsProcessed(state.iterations());
}

void RecordPacket(benchmark::State& state) {
    RateKiller& rk = sharedKiller();
    for (auto _ : state) rk.recordPacket();
    state.SetItemsProcessed(state.iterations());
}

const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

BENCHMARK(RouterCallAlone);
BENCHMARK(WallClockReading);
BENCHMARK(RateGate)->ThreadRange(1, cores)->UseRealTime();
BENCHMARK(RecordPacket)->ThreadRange(1, cores)->UseRealTime();

}  // namespace
}  // namespace lumara
