// What reading a Range header costs for the stylesheet's size: one range, a suffix, several,
// the most a request may usefully ask for, and headers that are refused.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "server/files/byte_ranges.h"

namespace lumara {
namespace {

// About the stylesheet's size, the one file the server serves ranges of.
constexpr std::uint64_t kContentSize = 11672;

std::string manyRanges(int count) {
    std::string header = "bytes=";
    for (int i = 0; i < count; ++i) {
        if (i > 0) header += ',';
        header += std::to_string(i * 100) + '-' + std::to_string(i * 100 + 49);
    }
    return header;
}

void BM_ParseRange(benchmark::State& state, std::string header) {
    for (auto _ : state) benchmark::DoNotOptimize(parseRange(header, kContentSize));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_ParseRange, one, std::string("bytes=100-199"));
BENCHMARK_CAPTURE(BM_ParseRange, suffix, std::string("bytes=-500"));
BENCHMARK_CAPTURE(BM_ParseRange, openEnded, std::string("bytes=11000-"));
BENCHMARK_CAPTURE(BM_ParseRange, three, std::string("bytes=0-99, 200-299, -5"));
BENCHMARK_CAPTURE(BM_ParseRange, thirtyTwo, manyRanges(32));
BENCHMARK_CAPTURE(BM_ParseRange, noOverlap, std::string("bytes=20000-30000"));
BENCHMARK_CAPTURE(BM_ParseRange, invalid, std::string("bytes=9-1x"));

}  // namespace
}  // namespace lumara
