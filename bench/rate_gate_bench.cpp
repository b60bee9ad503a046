// What counting costs per event: the rate gate in front of the router and a monitor's count,
// alone and with every usable CPU counting into the one killer at once. The gate's run also
// times, on each of its threads, one precise wall-clock read and one lock/unlock of a mutex no
// other thread touches, so that its own cost can be set beside them (counters gate_ns,
// clock_ns, lock_ns and gate_per_clock_and_lock, averaged over the threads).
#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>

#include "guard/rate_killer.h"
#include "server/routing/routing.h"

namespace lumara {
namespace {

// One killer for all threads of a run, as in the server; the limit is never reached and no
// reset task runs, so the gate itself starts a window every whole second.
RateKiller& sharedKiller() {
    static RateKiller& killer = *new RateKiller(std::numeric_limits<std::int64_t>::max());
    return killer;
}

Routed router(const Request&) { return {}; }

// Nanoseconds per call of `body`, timed over `calls` calls on this thread.
template <class Body>
double nsPerCall(int calls, Body&& body) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) body();
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / calls;
}

// The router alone, called the way the gate calls it: the cost the gate adds is the difference.
void RouterCallAlone(benchmark::State& state) {
    static const Routing kNext = router;
    const Request request{};
    for (auto _ : state) benchmark::DoNotOptimize(kNext(request));
    state.SetItemsProcessed(state.iterations());
}

// The one clock reading the gate takes per request, for scale.
void WallClockReading(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(std::chrono::system_clock::now());
}

// The gate per request, with the router behind it: at N threads the time column is the wall
// time per event of all threads together (ns/event), and gate_ns is what one call costs its
// thread, less the bare call of the router, so the gate's own part.
void RateGate(benchmark::State& state) {
    static const Routing kNext = router;
    static const Routing kGate = sharedKiller().wrap(router);
    const Request request{};
    constexpr int kCalls = 1 << 18;
    std::mutex own;  // this thread's alone: never contended
    const double clockNs = nsPerCall(kCalls, [] { benchmark::DoNotOptimize(std::chrono::system_clock::now()); });
    const double lockNs = nsPerCall(kCalls, [&own] {
        own.lock();
        benchmark::ClobberMemory();
        own.unlock();
    });
    const double nextNs = nsPerCall(kCalls, [&] { benchmark::DoNotOptimize(kNext(request)); });

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(kGate(request));
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    const double gateNs = spent.count() / static_cast<double>(state.iterations()) - nextNs;

    const auto perThread = benchmark::Counter::kAvgThreads;
    state.counters["gate_ns"] = benchmark::Counter(gateNs, perThread);
    state.counters["clock_ns"] = benchmark::Counter(clockNs, perThread);
    state.counters["lock_ns"] = benchmark::Counter(lockNs, perThread);
    state.counters["gate_per_clock_and_lock"] = benchmark::Counter(gateNs / (clockNs + lockNs), perThread);
    state.SetItemsProcessed(state.iterations());
}

void RecordPacket(benchmark::State& state) {
    RateKiller& killer = sharedKiller();
    for (auto _ : state) killer.recordPacket();
    state.SetItemsProcessed(state.iterations());
}

// The CPUs this process may run on, as the server sizes its threads.
int usableCPUs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

const int kUsableCPUs = usableCPUs();

BENCHMARK(RouterCallAlone);
BENCHMARK(WallClockReading);
BENCHMARK(RateGate)->Threads(1)->Threads(kUsableCPUs)->UseRealTime();
BENCHMARK(RecordPacket)->ThreadRange(1, kUsableCPUs)->UseRealTime();

}  // namespace
}  // namespace lumara
