// Cost of rendering a page from the embedded templates: the dashboard (the page with the most
// inserted values), the home page (no values), and the dashboard from many threads at once.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "pages/page_templates.h"

namespace lumara {
namespace {

const PageTemplates& templates() {
    static const PageTemplates kLoaded = [] {
        Result<PageTemplates> result = loadTemplates(FileTree{embeddedTemplates(), ""});
        if (!result) std::abort();
        return *result;
    }();
    return kLoaded;
}

const std::vector<AccountEntry> kAccounts = {
    {"Glavni račun", "SI56 1234 5678 9012 345", "€2,456.78"},
    {"Varčevalni račun", "SI56 1234 5678 9012 999", "€15,230.45"},
};

PageData dashboardData() {
    PageData data;
    data.User = std::make_shared<const User>(User{12, "bvrelnik", "hash", "bor.vrelnik@example.com", "Bor Vrelnik"});
    data.Accounts = &kAccounts;
    return data;
}

// The dashboard as the handler renders it: into a buffer that keeps its capacity.
void BM_RenderDashboard(benchmark::State& state) {
    const PageTemplates& pages = templates();
    const PageData data = dashboardData();
    std::string out;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string_view html = renderPage(pages, "dashboard.html", data, out);
        bytes += html.size();
        benchmark::DoNotOptimize(html.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RenderDashboard);
BENCHMARK(BM_RenderDashboard)->Threads(8)->UseRealTime();

// The same page rendered whole by the template library on every call: the reference the
// layouts must equal, and what they save.
void BM_RenderDashboardWhole(benchmark::State& state) {
    const PageTemplates& pages = templates();
    const PageData data = dashboardData();
    for (auto _ : state) {
        std::string html = renderWholePage(pages, "dashboard.html", data);
        benchmark::DoNotOptimize(html);
    }
}
BENCHMARK(BM_RenderDashboardWhole);

void BM_RenderHome(benchmark::State& state) {
    const PageTemplates& pages = templates();
    std::string out;
    for (auto _ : state) {
        const std::string_view html = renderPage(pages, "home.html", PageData{}, out);
        benchmark::DoNotOptimize(html.data());
    }
}
BENCHMARK(BM_RenderHome);

}  // namespace
}  // namespace lumara
