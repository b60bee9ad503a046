// A kept-alive connection's steady state allocates nothing on the server's side: reading,
// parsing, routing to a handler that allocates nothing itself, serializing and writing reuse
// what the first requests allocated. Its own executable: it replaces operator new.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "server/io/connection.h"
#include "support/http_client.h"

namespace {
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace lumara {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionAllocationsTest, PlainGetsOnAKeptAliveConnectionAllocateNothing) {
    constexpr int kWarmUp = 100;
    constexpr int kMeasured = 1000;
    std::size_t atStart = 0, atEnd = 0;
    int served = 0;
    const Routing routing = [&](const Request& request) {
        ++served;
        if (served == kWarmUp) atStart = allocations;
        if (request.path == "/end") atEnd = allocations;
        Response response;
        response.fixedBody = request.path;  // the handler itself allocates nothing
        return Routed{std::move(response)};
    };

    std::unique_ptr<test::Connection> client;
    int descriptor = -1;
    {
        test::LoopbackListener listener;
        client = std::make_unique<test::Connection>(listener.port());
        descriptor = listener.accept();
    }
    ASSERT_GE(descriptor, 0);
    std::thread server([&] { serveConnectionOnThisThread(descriptor, routing, ConnectionTimeouts{}); });

    const std::string request =
        "GET /static/style.css HTTP/1.1\r\nHost: localhost\r\nUser-Agent: test\r\nAccept: */*\r\n\r\n";
    // At least this many, and for longer than a second, so that the Date changes meanwhile.
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    while (sent < kWarmUp + kMeasured || std::chrono::steady_clock::now() - start < 1500ms) {
        ASSERT_TRUE(client->send(request));
        const auto reply = client->readReply();
        ASSERT_TRUE(reply) << sent;
        ASSERT_EQ(reply->body, "/static/style.css");
        ++sent;
    }
    ASSERT_TRUE(client->send("GET /end HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(client->readReply());
    client.reset();
    server.join();
    EXPECT_EQ(atEnd - atStart, 0u) << "allocations per request: " << double(atEnd - atStart) / (sent - kWarmUp);
}

}  // namespace
}  // namespace lumara
