// Cost of building the answers above the socket, through the router as the server calls it:
// the stylesheet, the home page, the not-found page, the redirects and the logged-in dashboard.
// Each benchmark counts the heap allocations per answer (operator new calls on this thread).
#include <benchmark/benchmark.h>

#include <memory>

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <variant>

#include "accounts/sessions.h"
#include "accounts/user_store.h"
#include "pages/handlers.h"
#include "pages/page_templates.h"
#include "server/files/embedded_fs.h"
#include "server/files/static_files.h"
#include "server/http/body_buffers.h"
#include "server/routing/router.h"

namespace {
// Measures GET answers taken straight from the router, with no socket involved. A single Site,
// built on first use and shared by all benchmarks and their threads, holds the user, the session,
// the templates and the routes. Each benchmark passes its target and visitor to answer(), which
// prepares one request, dispatches it repeatedly and divides the growth of this counter by the
// iterations. The counter is per thread, so threads don't disturb each other's figures, and work
// done on another thread is not counted.
thread_local std::size_t allocations = 0;
}  // namespace

// Counting replaces the global allocation functions; the matching frees are plain free().
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    // The default array and nothrow forms forward here, so they are counted too; over-aligned
    // allocations use a separate overload and are not.
    ++allocations;
    // malloc(0) may return null, which would be taken for exhaustion, so a zero size asks for one
    // byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace lumara {
namespace {

struct Site {
    UserStore users;
    Sessions sessions;
    PageTemplates pages;
    FileTree staticFiles;
    Router router;
    std::string cookie;

    Site() {
        Result<PageTemplates> loaded = loadTemplates(FileTree{embeddedTemplates(), ""});
        if (!loaded) std::abort();
        pages = *loaded;
        Result<FileTree> root = subTree(FileTree{embeddedStatic(), ""}, "static");
        if (!root) std::abort();
        staticFiles = *root;
        if (!addUser(users, "bvrelnik", "bor-geslo", "bor.vrelnik@lumara.si", "Bor Vrelnik")) std::abort();
        if (!router.handle("/static/",
                           [this](const Request& r) { return stripPrefixAndServe("/static/", staticFiles, r); }))
            std::abort();
        if (!router.handle("/", [this](const Request& r) { return homeHandler(r, pages); })) std::abort();
        if (!router.handle(
                "/register", [this](const Request& r) { return registerHandler(r, users, pages); },
                Runs::onPoolForPost))
            std::abort();
        if (!router.handle(
                "/login", [this](const Request& r) { return loginHandler(r, users, sessions, pages); },
                Runs::onPoolForPost))
            std::abort();
        if (!router.handle("/dashboard",
                           [this](const Request& r) { return dashboardHandler(r, users, sessions, pages); }))
            std::abort();
        if (!router.handle("/logout", [this](const Request& r) { return logoutHandler(r, sessions); })) std::abort();

        Request login;
        login.method = "GET";
        Response started;
        if (!startSession(sessions, started, login, std::make_shared<const std::string>("bvrelnik"),
                          CookieSecurity::plain))
            std::abort();
        const std::string_view setCookie = started.header("Set-Cookie");
        cookie = std::string(setCookie.substr(0, setCookie.find(';')));
    }
};

// Initialization of a function-local static runs once, even when several benchmark threads arrive
// together; the others wait for it.
Site& site() {
    static Site instance;
    return instance;
}

// One request, answered over and over as the server does: routed, the answer's body handed back
// once "written", the answer dropped.
/// Whether the request carries the signed-in demo user's session cookie.
enum class Visitor { anonymous, signedIn };

void answer(benchmark::State& state, std::string_view method, std::string_view target, Visitor visitor) {
    Site& s = site();
    Request request;
    // Storage handed to setTarget, kept in scope for as long as request is used.
    std::string decoded;
    request.method = method;
    if (!setTarget(request, target, decoded)) std::abort();
    request.headers.emplace_back("Host", "127.0.0.1:8080");
    request.headers.emplace_back("User-Agent", "wrk");
    if (visitor == Visitor::signedIn) request.headers.emplace_back("Cookie", s.cookie);

    std::size_t bytes = 0;
    // Read after the site and the request are ready, so their allocations stay out of the result.
    const std::size_t before = allocations;
    for (auto _ : state) {
        Routed routed = s.router.dispatch(request);
        // Throws std::bad_variant_access if the route yields anything but a finished Response.
        Response& response = std::get<Response>(routed);
        // Must come before the body is moved away below.
        bytes += response.bodyBytes().size();
        benchmark::DoNotOptimize(routed);
        recycleBody(std::move(response.body));  // as the server does once it has written
    }
    const auto perAnswer = [&](double total) { return total / static_cast<double>(state.iterations()); };
    // kAvgThreads divides the sum over threads by their number: four threads at 3 allocations each
    // report 3, not 12.
    state.counters["allocs/answer"] =
        benchmark::Counter(perAnswer(static_cast<double>(allocations - before)), benchmark::Counter::kAvgThreads);
    state.counters["body bytes"] =
        benchmark::Counter(perAnswer(static_cast<double>(bytes)), benchmark::Counter::kAvgThreads);
}

void BM_Stylesheet(benchmark::State& state) { answer(state, "GET", "/static/style.css", Visitor::anonymous); }
void BM_Home(benchmark::State& state) { answer(state, "GET", "/", Visitor::anonymous); }
void BM_NotFound(benchmark::State& state) { answer(state, "GET", "/static/missing.png", Visitor::anonymous); }
void BM_RouterRedirect(benchmark::State& state) { answer(state, "GET", "/static", Visitor::anonymous); }
void BM_HandlerRedirect(benchmark::State& state) { answer(state, "GET", "/dashboard", Visitor::anonymous); }
// Sent without the cookie, so the request doesn't name the shared session that BM_Dashboard
// depends on.
void BM_LogoutRedirect(benchmark::State& state) { answer(state, "GET", "/logout", Visitor::anonymous); }
void BM_LoginPage(benchmark::State& state) { answer(state, "GET", "/login?registered=1", Visitor::anonymous); }
void BM_Dashboard(benchmark::State& state) { answer(state, "GET", "/dashboard?user=bvrelnik", Visitor::signedIn); }

BENCHMARK(BM_Stylesheet);
BENCHMARK(BM_Home);
BENCHMARK(BM_NotFound);
BENCHMARK(BM_RouterRedirect);
BENCHMARK(BM_HandlerRedirect);
BENCHMARK(BM_LogoutRedirect);
BENCHMARK(BM_LoginPage);
BENCHMARK(BM_Dashboard);
BENCHMARK(BM_Dashboard)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace lumara
