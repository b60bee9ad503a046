// The program's entry: the start-up sequence, then the HTTP server for the rest of the
// process's life.
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "accounts/password.h"
#include "accounts/registration_shares.h"
#include "accounts/sessions.h"
#include "accounts/user_store.h"
#include "base/log.h"
#include "base/standard_descriptors.h"
#include "cli/options.h"
#include "cli/service_notify.h"
#include "cli/termination_signals.h"
#include "guard/monitors.h"
#include "guard/rate_killer.h"
#include "pages/handlers.h"
#include "pages/page_templates.h"
#include "server/files/embedded_fs.h"
#include "server/files/static_files.h"
#include "server/io/http_server.h"
#include "server/routing/router.h"
#include "server/routing/routing.h"

namespace lumara {
namespace {

/// What the process settles before anything else happens in it.
void prepareProcess() {
    // First of all, before anything opens a descriptor: a closed standard descriptor becomes
    // /dev/null, so that log lines never go into a socket or an event descriptor of the server.
    openMissingStandardDescriptors();
    // Standard error (or output) whose reader went away must not end the process; such a write
    // fails with EPIPE and its line is dropped.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT end the process at once, also as process 1 of a container; blocked
    // here, before any thread starts, so that only their own thread ever takes them.
    endOnTerminationSignals();
}

/// The options of the command line. After a help request or a bad option, the parser's output
/// on standard error and the end of the process with its status (no thread runs yet).
Options optionsOrExit(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    ParseResult parsed = parseOptions(argc > 0 ? argv[0] : "lumara", args);
    if (parsed.exitStatus) {
        writeAll(STDERR_FILENO, parsed.output);
        std::exit(*parsed.exitStatus);
    }
    return std::move(parsed.options);
}

/// The static route and then the five page routes, each handler given the process-wide objects
/// it reads. A pattern the router refuses is fatal.
void addRoutes(Router& router, const FileTree& staticFiles, const PageTemplates& pages, UserStore& users,
               Sessions& sessions) {
    const auto route = [&router](std::string pattern, Handler handler, Runs runs = Runs::onConnection,
                                 Handler whenBusy = {}) {
        if (const Result<void> added = router.handle(std::move(pattern), std::move(handler), runs, std::move(whenBusy));
            !added)
            die(added.error());
    };
    route("/static/", [&](const Request& r) { return stripPrefixAndServe("/static/", staticFiles, r); });
    route("/", [&](const Request& r) { return homeHandler(r, pages); });
    route(
        "/register", [&](const Request& r) { return registerHandler(r, users, pages); }, Runs::onPoolForPost,
        [&](const Request& r) { return registerBusyHandler(r, pages); });
    route(
        "/login", [&](const Request& r) { return loginHandler(r, users, sessions, pages); }, Runs::onPoolForPost,
        [&](const Request& r) { return loginBusyHandler(r, pages); });
    route("/dashboard", [&](const Request& r) { return dashboardHandler(r, users, sessions, pages); });
    route("/logout", [&](const Request& r) { return logoutHandler(r, sessions); });
}

/// The start-up banner on standard output.
void printBanner(const Options& options) {
    printLine("🏦 Lumara aplikacija (embedded build)");
    printLine("Port: " + options.port);
    printLine("HTTP: http://localhost:" + options.port);
    printLine("Rate Limit: " + std::to_string(options.rateLimit) + " req/sec");
    printLine("📦 Vsi fajli so vključeni v binary!");
    printLine("");
}

}  // namespace
}  // namespace lumara

int main(int argc, char** argv) {
    using namespace lumara;
    prepareProcess();

    // 1. The user store and its seed accounts: first, so they hold the first identifiers. The
    // session table beside it starts empty.
    UserStore users;
    if (!addSeedAccounts(users)) die("Napaka pri ustvarjanju demo računov: zgoščevanje gesla ni uspelo");
    Sessions sessions;

    // 2. The command line.
    const Options options = optionsOrExit(argc, argv);

    // 3. The page templates; a page that does not parse is fatal before anything listens.
    Result<PageTemplates> loaded = loadTemplates(FileTree{embeddedTemplates(), ""});
    if (!loaded) die("Napaka pri nalaganju embedded predlog:" + loaded.error());
    const PageTemplates pages = std::move(*loaded);

    // Under systemd (Type=notify): ready once the HTTP listener is open and both monitors have
    // logged whether they are up; each rate report becomes the service's status.
    const bool managed = hasServiceManager();
    Readiness readiness(3, "Listening on port " + options.port + " (limit: " + std::to_string(options.rateLimit) + ")");
    const auto settled = [&readiness] { readiness.up(); };
    std::function<void(std::int64_t)> reported;
    if (managed)
        reported = [limit = options.rateLimit](std::int64_t count) {
            notifyServiceManager("STATUS=" + rateStatus(count, limit));
        };

    // 4. The rate killer, with its once-a-second reset task.
    RateKiller& rateKiller = newRateKiller(options.rateLimit, std::move(reported));

    // 5. The port monitors, sharing the rate killer; start-up does not wait for them.
    std::thread(monitorTCP, std::ref(rateKiller), std::uint16_t{80}, settled).detach();
    std::thread(monitorUDP, std::ref(rateKiller), std::uint16_t{53}, settled).detach();

    // 6. The "static" sub-tree of the embedded static files.
    Result<FileTree> staticRoot = subTree(FileTree{embeddedStatic(), ""}, "static");
    if (!staticRoot) die("Napaka pri ustvarjanju static subFS:" + staticRoot.error());
    const FileTree staticFiles = std::move(*staticRoot);

    // 7. The router: "/static/" first, then the page routes.
    Router router;
    addRoutes(router, staticFiles, pages, users, sessions);

    // 8. The banner.
    printBanner(options);

    // 9. The HTTP server on this thread, the rate gate in front of the router, its hashing
    // workers as many as the memory holds beside the accounts. It returns only when it cannot go
    // on. Once it listens, the watchdog's keep-alives (when systemd asks for them) go out while
    // every I/O thread runs what is posted to it.
    const Routing routing = rateKiller.wrap([&router](const Request& request) { return router.dispatch(request); });
    const HashingMemory hashingMemory{kPasswordHashMemory, kRegistrationBudget};
    die(serveHTTP(options.port, routing, hashingMemory, {}, [&](IOThreadsRound round) {
        readiness.up();
        if (managed) startWatchdog(std::move(round));
    }));
}
