// The cost of answering a stylesheet request from the embedded tree, whole and as a range.
#include <benchmark/benchmark.h>

#include <string>

#include "server/files/static_files.h"

namespace lumara {
namespace {

// Each benchmark builds its request before the loop and then times stripPrefixAndServe on it,
// against one tree that all of them share.
Request stylesheetRequest(std::vector<std::pair<std::string_view, std::string_view>> headers = {}) {
    Request request;
    request.method = "GET";
    request.rawPath = request.path = "/static/style.css";
    request.headers = std::move(headers);
    return request;
}

// The tree is built on the first call and kept; being rooted at "static", it is addressed by what
// follows "/static/" in the path.
const FileTree& staticFiles() {
    static const FileTree kTree = *subTree(FileTree{embeddedStatic(), ""}, "static");
    return kTree;
}

void BM_ServeStylesheet(benchmark::State& state) {
    const Request request = stylesheetRequest();
    for (auto _ : state) benchmark::DoNotOptimize(stripPrefixAndServe("/static/", staticFiles(), request));
}
BENCHMARK(BM_ServeStylesheet);

void BM_ServeStylesheetRange(benchmark::State& state) {
    // Both ends are inclusive, so this asks for 100 bytes.
    const Request request = stylesheetRequest({{"Range", "bytes=100-199"}});
    for (auto _ : state) benchmark::DoNotOptimize(stripPrefixAndServe("/static/", staticFiles(), request));
}
BENCHMARK(BM_ServeStylesheetRange);

void BM_ServeListing(benchmark::State& state) {
    Request request = stylesheetRequest();
    // Nothing is left after the prefix, so the request names the root of the tree.
    request.rawPath = request.path = "/static/";
    for (auto _ : state) benchmark::DoNotOptimize(stripPrefixAndServe("/static/", staticFiles(), request));
}
BENCHMARK(BM_ServeListing);

}  // namespace
}  // namespace lumara
