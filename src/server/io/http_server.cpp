// The I/O threads and their accept loops: one event loop per usable processor, accept loops on
// a few of them, each handing every connection it accepts, once, to the thread that will serve
// it (the connection loop, server/io/connection.*).
#include "server/io/http_server.h"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "server/io/connection.h"
#include "server/io/listener.h"
#include "server/io/thread_chooser.h"
#include "server/pool/hashing_pool.h"

namespace lumara {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

/// An I/O thread's event loop and its connections' counts.
struct IOThread {
    /// Opens the event loop's own descriptors (epoll, its wake-up and timer descriptors) now,
    /// while descriptors are plentiful: opened with the thread's first connection, they could
    /// fail just when the process runs out of them.
    IOThread() { net::steady_timer opensTheEventLoop(context); }

    net::io_context context{1};
    alignas(64) ConnectionCounts counts;
};

/// How many of `threads` I/O threads accept connections, each on a descriptor of its own for
/// the listening socket: one per 3, at least one and at most 3. More than one on a larger
/// machine, so that a thread kept off its processor for a moment does not hold up every new
/// connection; only a few, since every loop waiting for a connection wakes when one arrives,
/// and all of them then contend for the listening socket's lock, while only one takes it (with
/// a loop on each of 8 threads, a fifth of the server's time went to that lock). Measured with
/// a new connection per request: on 2 threads one loop answers with the lowest p99; on 8, three
/// loops serve about 10 % more requests than two, at a lower p99.
std::size_t acceptingThreads(std::size_t threads) { return std::clamp<std::size_t>((threads + 1) / 3, 1, 3); }
/// The most connections a loop accepts in a row before its thread's connections run.
constexpr std::size_t kAcceptBatch = 16;

/// What the accept loops share.
struct Accepting {
    const std::vector<std::unique_ptr<IOThread>>* threads;
    const ServerParts* parts;
    AcceptBackoff backoff;
};

/// Accepts connections on `acceptor`, which runs on I/O thread `own`, and hands each, once, to
/// an I/O thread (ThreadChooser). Pauses after a temporary failure (logged once for all loops),
/// returns the text of a permanent one.
net::awaitable<std::string> acceptLoop(tcp::acceptor* acceptor, std::size_t own, Accepting* shared) {
    const auto token = net::as_tuple(net::use_awaitable);
    const std::vector<std::unique_ptr<IOThread>>& threads = *shared->threads;
    const auto load = [&threads](std::size_t i) {
        const ConnectionCounts& counts = threads[i]->counts;
        return ThreadLoad{counts.open.load(std::memory_order_relaxed), counts.ended.load(std::memory_order_relaxed)};
    };
    net::steady_timer timer(acceptor->get_executor());
    ThreadChooser chooser(own);
    std::size_t inBatch = 0;
    for (;;) {
        // Accepted here rather than by an asynchronous accept, which would have to name the
        // connection's thread before knowing whether a connection waits behind it; with the
        // peer's address, which the connection then need not ask for.
        tcp::endpoint peer;
        socklen_t length = static_cast<socklen_t>(peer.capacity());
        const int descriptor = ::accept4(acceptor->native_handle(), peer.data(), &length, SOCK_CLOEXEC);
        if (descriptor >= 0) {
            shared->backoff.succeeded();
            peer.resize(length);
            IOThread& target = *threads[chooser.next(threads.size(), load, inBatch == 0)];
            startConnection(descriptor, peer, target.context, shared->parts, &target.counts);
            if (++inBatch == kAcceptBatch) {
                inBatch = 0;
                co_await net::post(acceptor->get_executor(), net::use_awaitable);
            }
            continue;
        }
        const int error = errno;
        inBatch = 0;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            std::ignore = co_await acceptor->async_wait(tcp::acceptor::wait_read, token);
            continue;
        }
        // A signal, or a connection reset while it waited: on to the next one.
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
        const boost::system::error_code ec(error, boost::system::system_category());
        boost::system::error_code ignored;
        const tcp::endpoint where = acceptor->local_endpoint(ignored);
        if (!isTemporaryAcceptError(ec)) co_return acceptFailureText(where, ec);
        const AcceptBackoff::Pause pause = shared->backoff.failed(AcceptBackoff::Clock::now());
        if (pause.logged > 0ms) logLine(acceptErrorLine(where, ec, pause.logged));
        timer.expires_at(pause.until);
        std::ignore = co_await timer.async_wait(token);
    }
}

/// The liveness check's rounds: the round each I/O thread last ran the no-op of, set by the
/// no-op on that thread. Shared with the no-ops still queued, so it outlives the server.
struct LivenessRounds {
    explicit LivenessRounds(std::size_t threads) : ran(threads) {}
    std::mutex mu;  ///< guards round and serving; held while posting, so never after the stop
    std::uint64_t round = 0;
    bool serving = true;
    std::vector<std::atomic<std::uint64_t>> ran;
};

/// One round of the check over `threads` (IOThreadsRound).
bool livenessRound(const std::shared_ptr<LivenessRounds>& rounds,
                   const std::vector<std::unique_ptr<IOThread>>& threads) {
    const std::lock_guard lock(rounds->mu);
    if (!rounds->serving) return false;
    const std::uint64_t previous = rounds->round;
    const bool allRan = std::all_of(rounds->ran.begin(), rounds->ran.end(),
                                    [previous](const auto& ran) { return ran.load() == previous; });
    const std::uint64_t next = ++rounds->round;
    for (std::size_t i = 0; i < threads.size(); ++i)
        net::post(threads[i]->context, [rounds, i, next] { rounds->ran[i].store(next); });
    return allRan;
}

/// Runs `context` until it is stopped. A handler's exception becomes a 500 in the connection
/// loop and `detached` drops any other exception of a connection; this loop only keeps the
/// thread serving should anything else throw.
void run(net::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {}
    }
}

/// A copy of `listener`'s descriptor for each further accepting thread of `threads`, each on
/// that thread's event loop; fewer when the process runs out of descriptors.
std::vector<std::unique_ptr<tcp::acceptor>> listenerCopies(tcp::acceptor& listener,
                                                           const std::vector<std::unique_ptr<IOThread>>& threads) {
    boost::system::error_code ec;
    const tcp protocol = listener.local_endpoint(ec).protocol();
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    for (std::size_t i = 1; i < acceptingThreads(threads.size()); ++i) {
        const int copy = ::dup(listener.native_handle());
        if (copy < 0) break;
        auto acceptor = std::make_unique<tcp::acceptor>(threads[i]->context);
        acceptor->assign(protocol, copy, ec);
        if (ec) {
            ::close(copy);
            break;
        }
        acceptors.push_back(std::move(acceptor));
    }
    return acceptors;
}

/// The text an accept loop ended with: `error` as it returned it, or what it threw.
std::string acceptLoopFailure(const std::exception_ptr& thrown, std::string error) {
    if (!thrown) return error;
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return std::string("http: ") + e.what();
    } catch (...) {
        return "http: accept loop failed";
    }
}

}  // namespace

unsigned affinityCPUCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

ServerSize processServerSize(const HashingMemory& memory) {
    return sizeServer(affinityCPUCount(), readCgroupLimits(), memory);
}

// The I/O threads do not depend on the memory.
unsigned usableCPUCount() { return processServerSize({}).ioThreads; }

std::string serveHTTP(const std::string& port, const Routing& routing, const HashingMemory& memory,
                      const ConnectionTimeouts& timeouts, const OnListening& onListening) {
    raiseOpenFileLimit();
    const Result<std::uint16_t> portNumber = parsePort(port);
    if (!portNumber) return portNumber.error();

    // One io_context per I/O thread, each run by that thread alone; other threads only post to
    // it (accepted connections, answers from the hashing pool).
    const ServerSize size = processServerSize(memory);
    std::vector<std::unique_ptr<IOThread>> threads;
    for (unsigned i = size.ioThreads; i > 0; --i) threads.push_back(std::make_unique<IOThread>());
    net::io_context& mainContext = threads.front()->context;
    tcp::acceptor listener(mainContext);
    if (const Result<void> opened = openListener(listener, *portNumber); !opened) return opened.error();
    if (!size.note.empty()) logLine(size.note);
    const std::vector<std::unique_ptr<tcp::acceptor>> acceptors = listenerCopies(listener, threads);

    HashingPool pool(size.hashingWorkers);
    const ServerParts parts{&routing, &pool, timeouts};
    Accepting accepting{&threads, &parts, {}};
    std::mutex failureMutex;
    std::string failure;
    const auto stopAll = [&threads] {
        for (auto& thread : threads) thread->context.stop();
    };
    const auto onEnd = [&](const std::exception_ptr& thrown, std::string error) {
        {
            const std::lock_guard lock(failureMutex);
            if (failure.empty()) failure = acceptLoopFailure(thrown, std::move(error));
        }
        stopAll();
    };
    net::co_spawn(mainContext, acceptLoop(&listener, 0, &accepting), onEnd);
    for (std::size_t i = 0; i < acceptors.size(); ++i)
        net::co_spawn(threads[i + 1]->context, acceptLoop(acceptors[i].get(), i + 1, &accepting), onEnd);

    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    guards.reserve(threads.size());
    for (auto& thread : threads) guards.push_back(net::make_work_guard(thread->context));
    std::vector<std::thread> runners;
    runners.reserve(threads.size());
    for (std::size_t i = 1; i < threads.size(); ++i)
        runners.emplace_back([context = &threads[i]->context] { run(*context); });
    // The first round of the check at once: ran, of round 0, holds for every thread.
    const auto rounds = std::make_shared<LivenessRounds>(threads.size());
    if (onListening) onListening([rounds, &threads] { return livenessRound(rounds, threads); });
    run(mainContext);
    // Only a failure gets here: every thread leaves its io_context before it is destroyed, and
    // no round posts to them any more.
    {
        const std::lock_guard lock(rounds->mu);
        rounds->serving = false;
    }
    stopAll();
    for (auto& runner : runners) runner.join();
    return failure;
}

}  // namespace lumara
