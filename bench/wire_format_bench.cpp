// Cost of writing an answer's status line and header block (serializeHead): the logged-in
// dashboard's fixed fields, and an answer whose fields are all copied (a redirect's Location, a
// range's Content-Range), whose names and values are checked as they are written.
#include <benchmark/benchmark.h>

#include <string>

#include "server/http/responses.h"
#include "server/http/wire_format.h"

namespace lumara {
namespace {

void writeHead(benchmark::State& state, const Response& response) {
    std::string head;
    for (auto _ : state) {
        benchmark::DoNotOptimize(serializeHead(head, response, 11, BodyMode::send, ConnectionMode::keepAlive));
        benchmark::DoNotOptimize(head.data());
    }
    state.counters["head bytes"] = static_cast<double>(head.size());
}

void BM_SerializeHeadDashboard(benchmark::State& state) {
    Response response;
    response.addFixed("Content-Type", "text/html; charset=utf-8");
    addPageHeaders(response, Caching::noStore);
    response.body.assign(4000, 'x');
    writeHead(state, response);
}

void BM_SerializeHeadCopied(benchmark::State& state) {
    Response response;
    response.status = 206;
    response.add("Content-Type", "text/css; charset=utf-8");
    response.add("Accept-Ranges", "bytes");
    response.add("Cache-Control", "public, max-age=3600");
    response.add("Content-Range", "bytes 0-99/4000");
    response.add("Location", "/static/style.css?v=1");
    response.body.assign(100, 'x');
    writeHead(state, response);
}

BENCHMARK(BM_SerializeHeadDashboard);
BENCHMARK(BM_SerializeHeadCopied);

}  // namespace
}  // namespace lumara
