// The hashing pool: jobs run on its workers and their answers come back to the caller's event
// loop; a full pool turns a job away, or lets it take the place of a waiting job of a client
// that holds more, and the job turned away is answered by its busy twin or the default busy
// answer; a handler's exception comes back to the caller.
#include "server/pool/hashing_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/io/peer_address.h"

namespace lumara {
namespace {

namespace net = boost::asio;

/// Bounds with bytes to spare: only the places count.
QueueBounds places(std::size_t count) { return {count, std::size_t{1} << 30}; }

ClientAddress client(std::uint8_t last) {
    return clientAddressOf(net::ip::make_address_v4(net::ip::address_v4::bytes_type{10, 0, 0, last}));
}

using namespace std::chrono_literals;

/// Holds every job that reaches a worker until it is opened, or for 10 s at most: a test that
/// fails before it opens the gate still ends, with a failure.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    int entered = 0;
    void pass() {
        std::unique_lock lock(mutex);
        ++entered;
        opened.notify_all();
        if (!opened.wait_for(lock, 10s, [this] { return open; })) ADD_FAILURE() << "a job was held for 10 s";
    }
    /// Whether `jobs` jobs have reached a worker, waiting 5 s at most.
    [[nodiscard]] bool waitEntered(int jobs) {
        std::unique_lock lock(mutex);
        return opened.wait_for(lock, 5s, [&] { return entered >= jobs; });
    }
    void release() {
        const std::scoped_lock lock(mutex);
        open = true;
        opened.notify_all();
    }
};

/// Runs `context` until it has nothing left to do, 10 s at most; whether it got there (every
/// answer came back).
[[nodiscard]] bool runUntilAnswered(net::io_context& context) {
    context.run_for(10s);
    return context.stopped();
}

/// Jobs offered to a pool from one event loop, each noting its answer's body under its label,
/// in the order the answers came back. Each job's busy twin answers "busy".
struct Offers {
    explicit Offers(HashingPool& jobsPool) : pool(jobsPool) {}
    HashingPool& pool;
    net::io_context context;
    std::vector<std::string> answers;
    std::vector<Request> requests = std::vector<Request>(32);
    std::size_t used = 0;
    const Handler busy = [](const Request&) {
        Response response;
        response.body = "busy";
        return response;
    };

    void offer(const ClientAddress& from, const Handler& handler, std::string label) {
        const Request* request = &requests.at(used++);
        net::co_spawn(
            context,
            [this, from, &handler, request, label]() -> net::awaitable<void> {
                const Response answer = co_await pool.run(from, PoolJob{&handler, &busy}, *request);
                answers.push_back(label + ":" + answer.body);
            },
            net::detached);
        context.poll();  // the offer is made now, in this order
    }
};

TEST(HashingPoolTest, AnswersComeBackAndAFullPoolTurnsJobsAwayOrMakesRoom) {
    Gate gate;
    const Handler held = [&gate](const Request&) {
        gate.pass();
        Response response;
        response.body = "done";
        return response;
    };
    HashingPool pool(1, places(3));  // one running, two waiting
    Offers offers(pool);
    offers.offer(client(1), held, "a1");
    ASSERT_TRUE(gate.waitEntered(1)) << "no job reached the worker";
    offers.offer(client(1), held, "a2");
    offers.offer(client(1), held, "a3");
    offers.offer(client(1), held, "a4");  // full, and a holds every place: turned away at once
    offers.context.poll();
    EXPECT_EQ(offers.answers, std::vector<std::string>{"a4:busy"});
    offers.offer(client(2), held, "b1");  // b holds none: takes the place of a's newest, a3
    offers.context.poll();
    EXPECT_EQ(offers.answers, (std::vector<std::string>{"a4:busy", "a3:busy"}));
    offers.offer(client(2), held, "b2");  // b 1, a 2: b would be no lighter than a, turned away
    offers.context.poll();
    EXPECT_EQ(offers.answers, (std::vector<std::string>{"a4:busy", "a3:busy", "b2:busy"}));

    gate.release();
    ASSERT_TRUE(runUntilAnswered(offers.context)) << "not every answer came back";
    EXPECT_EQ(offers.answers,
              (std::vector<std::string>{"a4:busy", "a3:busy", "b2:busy", "a1:done", "a2:done", "b1:done"}));
}

TEST(HashingPoolTest, WaitingJobsRunInTurnByClient) {
    Gate gate;
    std::mutex mutex;
    std::vector<std::string> order;
    const auto noting = [&](std::string label) -> Handler {
        return [&, label](const Request&) {
            if (label == "first") gate.pass();
            const std::scoped_lock lock(mutex);
            order.push_back(label);
            return Response{};
        };
    };
    HashingPool pool(1, places(9));
    Offers offers(pool);
    std::vector<Handler> handlers = {noting("first"), noting("a1"), noting("a2"), noting("a3"),
                                     noting("b1"),    noting("c1"), noting("b2")};
    offers.offer(client(9), handlers[0], "first");
    ASSERT_TRUE(gate.waitEntered(1)) << "no job reached the worker";
    const std::uint8_t from[] = {1, 1, 1, 2, 3, 2};
    for (std::size_t i = 1; i < handlers.size(); ++i) offers.offer(client(from[i - 1]), handlers[i], "x");
    gate.release();
    ASSERT_TRUE(runUntilAnswered(offers.context)) << "not every answer came back";
    EXPECT_EQ(order, (std::vector<std::string>{"first", "a1", "b1", "c1", "a2", "b2", "a3"}));
}

TEST(HashingPoolTest, WithoutABusyTwinAJobWithNoPlaceGetsTheDefaultBusyAnswer) {
    Gate gate;
    const Handler held = [&gate](const Request&) {
        gate.pass();
        return Response{};
    };
    HashingPool pool(1, places(1));  // one place: the running job's
    Offers offers(pool);
    offers.offer(client(1), held, "running");
    ASSERT_TRUE(gate.waitEntered(1)) << "no job reached the worker";
    const Handler never = [](const Request&) -> Response { throw std::logic_error("ran without a place"); };
    std::optional<Response> busy;
    net::co_spawn(
        offers.context,
        [&]() -> net::awaitable<void> { busy = co_await pool.run(client(2), PoolJob{&never}, offers.requests.back()); },
        net::detached);
    offers.context.poll();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->header("Retry-After"), "1");
    EXPECT_EQ(busy->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(busy->body, "503 Service Unavailable");
    gate.release();
    ASSERT_TRUE(runUntilAnswered(offers.context)) << "not every answer came back";
}

TEST(HashingPoolTest, AHandlersExceptionComesBackToTheCaller) {
    Gate gate;
    const Handler held = [&gate](const Request&) {
        gate.pass();
        return Response{};
    };
    const Handler throwing = [](const Request&) -> Response { throw std::runtime_error("no"); };
    const Handler fine = [](const Request&) { return Response{}; };
    struct Case {
        const char* label;
        bool poolFull;  // the job gets no place, so its busy twin answers
        PoolJob job;
    };
    const Case cases[] = {
        {"the handler on a worker", false, {&throwing, &fine}},
        {"the busy twin", true, {&fine, &throwing}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HashingPool pool(1, places(1));
        Offers offers(pool);
        if (c.poolFull) {
            offers.offer(client(1), held, "running");
            ASSERT_TRUE(gate.waitEntered(1)) << "no job reached the worker";
        }
        bool caught = false;
        net::co_spawn(
            offers.context,
            [&]() -> net::awaitable<void> {
                try {
                    std::ignore = co_await pool.run(client(2), c.job, offers.requests.back());
                } catch (const std::runtime_error&) {
                    caught = true;
                }
            },
            net::detached);
        if (c.poolFull) {
            offers.context.poll();  // turned away at once: the twin answers before the worker is free
            EXPECT_TRUE(caught);
            gate.release();
        }
        ASSERT_TRUE(runUntilAnswered(offers.context)) << "not every answer came back";
        EXPECT_TRUE(caught);
    }
}

TEST(HashingPoolTest, EveryConcurrentJobIsAnsweredAndNoMoreRunThanWorkers) {
    HashingPool pool(2, places(8));
    std::atomic<int> running{0}, most{0}, answered{0};
    const Handler counting = [&](const Request&) {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
        std::this_thread::yield();
        --running;
        return Response{};
    };
    const Request request;
    std::vector<std::thread> threads;
    for (std::uint8_t t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            net::io_context context;
            for (int i = 0; i < 300; ++i) {
                net::co_spawn(
                    context,
                    [&]() -> net::awaitable<void> {
                        std::ignore = co_await pool.run(client(t % 3), PoolJob{&counting}, request);
                        ++answered;
                    },
                    net::detached);
            }
            context.run_for(30s);  // the count of answers below tells if any are missing
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered.load(), 6 * 300);
    EXPECT_LE(most.load(), 2);  // never more running than workers
}

}  // namespace
}  // namespace lumara
