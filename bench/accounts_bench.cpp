// Cost of the password hash that every registration and login pays: time per hash and per
// verification, logins per second with every core busy, and the memory a burst of logins takes;
// the memory one registered account takes beside what the registration budget charges it; the
// memory of the login sessions, and what resolving one costs when every CPU does it at once.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "accounts/password.h"
#include "accounts/sessions.h"
#include "accounts/user_store.h"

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

// The heap one registered account takes, from the allocator's count of bytes in use
// (mallinfo2), beside registrationCost: the records are built and stored as registration
// builds and stores them (the record and its control block in one allocation, the key a copy
// of the username), with a hash string of the real hash's length, so no hashing is timed.
// Arguments: the lengths of username, e-mail and full name. bytes_per_record should stay at or
// below charged_per_record; beyond_text is what kAccountRecordOverhead stands for.
void BM_AccountFootprint(benchmark::State& state) {
    const auto usernameSize = static_cast<std::size_t>(state.range(0));
    const std::string email(static_cast<std::size_t>(state.range(1)), 'e');
    const std::string fullName(static_cast<std::size_t>(state.range(2)), 'f');
    const std::string hash(benchHash().size(), 'h');
    const int records = fullName.size() > 4096 ? 1000 : 50000;
    double perRecord = 0, textPerRecord = 0;
    for (auto _ : state) {
        UserStore store;
        std::size_t text = 0;
        const std::size_t before = mallinfo2().uordblks;
        for (int i = 0; i < records; ++i) {
            std::string username = std::to_string(i);
            username.resize(std::max(usernameSize, username.size()), 'u');
            auto user = std::make_shared<User>();
            user->Username = std::string_view(username);
            user->Password = std::string_view(hash);
            user->Email = std::string_view(email);
            user->FullName = std::string_view(fullName);
            user->ID = i + 1;
            text += 2 * username.size() + email.size() + fullName.size() + hash.size();
            std::string key(user->Username);
            store.users.emplace(std::move(key), std::move(user));
        }
        perRecord = static_cast<double>(mallinfo2().uordblks - before) / records;
        textPerRecord = static_cast<double>(text) / records;
    }
    const std::string username(usernameSize, 'u');
    state.counters["bytes_per_record"] = perRecord;
    state.counters["charged_per_record"] =
        static_cast<double>(registrationCost(username, email, fullName, hash.size()));
    state.counters["beyond_text"] = perRecord - textPerRecord;
}
BENCHMARK(BM_AccountFootprint)
    ->Args({1, 1, 1})
    ->Args({15, 15, 15})
    ->Args({16, 16, 16})
    ->Args({10, 25, 20})
    ->Args({30, 60, 80})
    ->Args({20, 30, 65400})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A logged-in dashboard request's session lookup, on one thread and on every CPU at once, all
// resolving the one account's session as a benchmark's clients do: the time column is the wall
// time per lookup of all threads together.
void BM_SessionResolve(benchmark::State& state) {
    static Sessions sessions;
    static std::string cookie;
    if (state.thread_index() == 0 && cookie.empty()) {
        Request login;
        login.method = "POST";
        Response response;
        if (!startSession(sessions, response, login, std::make_shared<const std::string>("bvrelnik"),
                          CookieSecurity::plain))
            std::abort();
        cookie = std::string(response.header("Set-Cookie").substr(0, 40));  // "session=" and the token
    }
    Request request;
    request.method = "GET";
    request.headers = {{"Cookie", cookie}};
    for (auto _ : state)
        if (!sessionBelongsTo(sessions, request, "bvrelnik")) state.SkipWithError("the session was not found");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionResolve)->ThreadRange(1, cores())->UseRealTime();

// The heap the session table takes, from the allocator's count of bytes in use (mallinfo2):
// logins as the login handler starts them, each from a browser without a cookie, spread over
// the given number of accounts with the given number of sessions each (the accounts' names
// belong to their records and are made beforehand). bytes_per_session is the whole table's
// growth divided by its sessions, the accounts' share included; total_MiB the whole growth.
void BM_SessionFootprint(benchmark::State& state) {
    const auto accounts = static_cast<std::size_t>(state.range(0));
    const auto perAccount = static_cast<std::size_t>(state.range(1));
    std::vector<std::shared_ptr<const std::string>> names;
    for (std::size_t i = 0; i < accounts; ++i)
        names.push_back(std::make_shared<const std::string>("user" + std::to_string(i)));
    Request login;
    login.method = "POST";
    double perSession = 0, total = 0;
    for (auto _ : state) {
        Sessions sessions;
        const std::size_t before = mallinfo2().uordblks;
        for (std::size_t round = 0; round < perAccount; ++round) {
            for (const auto& name : names) {
                Response response;
                if (!startSession(sessions, response, login, name, CookieSecurity::plain))
                    state.SkipWithError("no random source");
            }
        }
        total = static_cast<double>(mallinfo2().uordblks - before);
        perSession = total / static_cast<double>(sessions.sessions.size());
        if (sessions.sessions.size() != accounts * perAccount) state.SkipWithError("a session was lost");
    }
    state.counters["bytes_per_session"] = perSession;
    state.counters["total_MiB"] = total / (1024.0 * 1024.0);
}
BENCHMARK(BM_SessionFootprint)
    ->Args({100'000, 1})
    ->Args({10'000, 10})
    ->Args({31'250, 32})
    ->Args({125'000, 8})
    ->Args({1'000'000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
