// What routing costs per request: the route table of the server (the stylesheet's subtree, the
// five pages, "/" taking everything else) matched against the paths browsers send, and the two
// redirects (a subtree root without its slash, a path that is not clean).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "server/http/url.h"
#include "server/routing/router.h"

namespace lumara {
namespace {

Response emptyAnswer(const Request&) { return {}; }

const Router& serverRoutes() {
    static const Router kRouter = [] {
        Router built;
        if (!built.handle("/static/", emptyAnswer)) std::abort();
        if (!built.handle("/", emptyAnswer)) std::abort();
        if (!built.handle("/register", emptyAnswer, Runs::onPoolForPost)) std::abort();
        if (!built.handle("/login", emptyAnswer, Runs::onPoolForPost)) std::abort();
        if (!built.handle("/dashboard", emptyAnswer)) std::abort();
        if (!built.handle("/logout", emptyAnswer)) std::abort();
        return built;
    }();
    return kRouter;
}

// Routes the request for `target` (passed as the benchmark's label) once per iteration.
void BM_RouteTarget(benchmark::State& state, const char* target) {
    Request request;
    request.method = "GET";
    std::string storage;
    if (!setTarget(request, target, storage)) {
        state.SkipWithError("malformed target");
        return;
    }
    const Router& router = serverRoutes();
    for (auto _ : state) benchmark::DoNotOptimize(router.dispatch(request));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_RouteTarget, stylesheet, "/static/style.css");
BENCHMARK_CAPTURE(BM_RouteTarget, home, "/");
BENCHMARK_CAPTURE(BM_RouteTarget, dashboard, "/dashboard?user=bvrelnik");
BENCHMARK_CAPTURE(BM_RouteTarget, catchAll, "/no/such/page");
BENCHMARK_CAPTURE(BM_RouteTarget, escapedSegment, "/static/style%2Ecss");
BENCHMARK_CAPTURE(BM_RouteTarget, subtreeRootRedirect, "/static?v=1");
BENCHMARK_CAPTURE(BM_RouteTarget, uncleanRedirect, "/static/../static//style.css");

void BM_CleanPath(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(cleanPath("/a/./b/../../c//d/"));
}
BENCHMARK(BM_CleanPath);

}  // namespace
}  // namespace lumara
