// Cost of the password hash that every registration and login pays: time per hash and per
// verification, logins per second with every core busy, and the memory a burst of logins takes.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "accounts/password.h"

namespace {

using namespace lumara;

constexpr const char* kBenchPassword = "Lumara-geslo-2024";

int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

std::string benchHash() {
    auto hash = hashPassword(kBenchPassword);
    if (!hash) std::abort();
    return *hash;
}

long maxRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

long currentRssKiB() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// First in this file, because ru_maxrss is the peak of the whole process: run it on its own
// (--benchmark_filter=Concurrent) for a growth figure that earlier benchmarks did not raise.
// The sampled figure reads the resident size every millisecond while the burst runs.
void BM_ConcurrentVerificationsMemory(benchmark::State& state) {
    const std::string hash = benchHash();
    const int burst = static_cast<int>(state.range(0));
    long maxRssGrowth = 0, sampledGrowth = 0;
    for (auto _ : state) {
        const long maxBefore = maxRssKiB();
        const long before = currentRssKiB();
        std::atomic<bool> done{false};
        std::atomic<long> peak{before};
        std::thread sampler([&] {
            while (!done.load()) {
                peak.store(std::max(peak.load(), currentRssKiB()));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        boost::asio::thread_pool pool(static_cast<std::size_t>(cores()));
        std::atomic<int> matched{0};
        for (int i = 0; i < burst; ++i)
            boost::asio::post(pool, [&] { matched += verifyHash(hash, kBenchPassword) ? 1 : 0; });
        pool.join();
        done = true;
        sampler.join();
        if (matched != burst) state.SkipWithError("a verification failed");
        maxRssGrowth = std::max(maxRssGrowth, maxRssKiB() - maxBefore);
        sampledGrowth = std::max(sampledGrowth, peak.load() - before);
    }
    state.counters["workers"] = cores();
    state.counters["maxrss_growth_MiB"] = static_cast<double>(maxRssGrowth) / 1024.0;
    state.counters["sampled_peak_growth_MiB"] = static_cast<double>(sampledGrowth) / 1024.0;
    state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_ConcurrentVerificationsMemory)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashPassword(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(hashPassword(kBenchPassword));
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

void BM_VerifyPassword(benchmark::State& state) {
    const std::string hash = benchHash();
    for (auto _ : state) benchmark::DoNotOptimize(verifyHash(hash, kBenchPassword));
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond);

// One verification per login: items_per_second is logins per second with 1, 2, 4, ... and
// finally every core verifying at once (Argon2id is memory-bound, so it scales below linear).
void BM_VerifyAllCores(benchmark::State& state) {
    const std::string hash = benchHash();
    for (auto _ : state) benchmark::DoNotOptimize(verifyHash(hash, kBenchPassword));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyAllCores)->ThreadRange(1, cores())->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
