// The connection loop on a real loopback socket with short time limits: silent and slow
// clients, a request begun and not finished, bodies trickled past their whole limit, empty
// lines before a request, idle kept-alive connections, answers that close, a large answer to a
// late reader, HEAD refusals, a handler that fails, "try again" answers held.
#include "server/io/connection.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "server/pool/hashing_pool.h"
#include "support/http_client.h"

namespace lumara {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::ReplyTo;
using Clock = std::chrono::steady_clock;

ConnectionTimeouts shortTimeouts() {
    ConnectionTimeouts timeouts;
    timeouts.firstByte = 300ms;
    timeouts.head = 300ms;
    timeouts.bodyProgress = 300ms;
    timeouts.body = 1500ms;
    timeouts.idle = 400ms;
    timeouts.send = 300ms;
    timeouts.drain = 300ms;
    timeouts.tryAgainHold = 300ms;
    return timeouts;
}

/// An answer far larger than the sockets' buffers, so that it leaves in many sends; no byte
/// repeats at a short distance, so a send that resumed at the wrong place shows.
std::string largeBody() {
    std::string body(24 * 1024 * 1024, ' ');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    return body;
}

/// One client connection served by the server's connection loop on a thread of its own.
class ServedConnection {
public:
    explicit ServedConnection(const ConnectionTimeouts& timeouts = shortTimeouts()) {
        test::LoopbackListener listener;
        client_ = std::make_unique<Connection>(listener.port());
        const int served = listener.accept();
        if (served < 0) return;  // the test has failed; the client talks to no one
        server_ = std::thread([served, timeouts, this] { serveConnectionOnThisThread(served, routing_, timeouts); });
    }
    ~ServedConnection() {
        client_.reset();  // the loop ends once the client has gone (or its time ran out)
        if (server_.joinable()) server_.join();
    }
    Connection& client() { return *client_; }

private:
    // "/fail" throws, "/busy" is answered 503, anything else "ok " and the request's body.
    Routing routing_ = [](const Request& request) {
        if (request.path == "/fail") throw std::runtime_error("the handler failed");
        Response response;
        if (request.path == "/busy") response.status = 503;
        if (request.path == "/large") {
            response.body = largeBody();
            return Routed{std::move(response)};
        }
        response.body = "ok ";
        response.body.append(request.body);
        return Routed{std::move(response)};
    };
    std::unique_ptr<Connection> client_;
    std::thread server_;
};

TEST(ConnectionLoopTest, SilentConnectionIsClosedWithoutAnAnswer) {
    ServedConnection served;
    const auto start = Clock::now();
    EXPECT_EQ(served.client().readAll(3s), "");
    EXPECT_GE(Clock::now() - start, 250ms);
}

TEST(ConnectionLoopTest, UnfinishedRequestGets408) {
    struct Case {
        std::string label, bytes;
        bool head;
    };
    const Case cases[] = {
        {"half a head", "GET / HTTP/1.1\r\nHo", false},
        {"half a head to HEAD", "HEAD / HTTP/1.1\r\nHo", true},
        {"a body that stops", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", false},
        {"a chunked body that stops", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ServedConnection served;
        ASSERT_TRUE(served.client().send(c.bytes));
        const auto reply = served.client().readReply(c.head ? ReplyTo::head : ReplyTo::request, 3s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->statusLine, "HTTP/1.1 408 Request Timeout");
        EXPECT_EQ(reply->header("Connection"), "close");
        EXPECT_EQ(reply->body, c.head ? "" : "408 Request Timeout");
        EXPECT_EQ(served.client().readAll(2s), "");  // nothing more, then closed
    }
}

TEST(ConnectionLoopTest, TricklingHeadRunsOutButTricklingBodyGoesOn) {
    {
        // Each byte comes well within the limit, but the head as a whole does not.
        ServedConnection served;
        const std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-Slow: abcdefghijklmnopqrstuvwxyz\r\n\r\n";
        bool answered = false;
        for (const char c : head) {
            if (!served.client().send(std::string(1, c))) break;
            std::this_thread::sleep_for(20ms);
            if (served.client().readReply(ReplyTo::request, 1ms)) {
                answered = true;
                break;
            }
        }
        const auto reply = answered ? std::nullopt : served.client().readReply(ReplyTo::request, 2s);
        ASSERT_TRUE(answered || reply);
        if (reply) {
            EXPECT_EQ(reply->status, 408);
        }
        EXPECT_FALSE(answered) << "the trickled head was served";
    }
    {
        // A body that keeps making progress is read, each byte after a longer wait than the
        // head's bytes, as long as it is whole within the body's own limit.
        ServedConnection served;
        ASSERT_TRUE(served.client().send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\n"));
        for (const char c : std::string("abcdefgh")) {
            std::this_thread::sleep_for(100ms);
            ASSERT_TRUE(served.client().send(std::string(1, c)));
        }
        const auto reply = served.client().readReply(ReplyTo::request, 2s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "ok abcdefgh");
    }
}

TEST(ConnectionLoopTest, TricklingBodyRunsOutAtItsWholeLimit) {
    // Each byte well within bodyProgress, for longer than the whole body may take.
    const ConnectionTimeouts timeouts = shortTimeouts();
    constexpr auto kPace = 50ms;
    constexpr std::size_t kLength = 200;  // 10 s at that pace
    struct Case {
        std::string label, head;
        bool expectsContinue;
    };
    const std::string post = "POST / HTTP/1.1\r\nHost: a\r\n";
    const Case cases[] = {
        {"by length", post + "Content-Length: " + std::to_string(kLength) + "\r\n\r\n", false},
        {"chunked", post + "Transfer-Encoding: chunked\r\n\r\nc8\r\n", false},
        {"after 100 Continue", post + "Expect: 100-continue\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ServedConnection served(timeouts);
        const auto start = Clock::now();
        ASSERT_TRUE(served.client().send(c.head));
        if (c.expectsContinue) {
            const auto interim = served.client().readReply(ReplyTo::request, 2s);
            ASSERT_TRUE(interim);
            EXPECT_EQ(interim->status, 100);
        }
        std::optional<test::HTTPReply> reply;
        std::size_t sent = 0;
        while (!reply && sent < kLength && served.client().send("a")) {
            ++sent;
            std::this_thread::sleep_for(kPace);
            reply = served.client().readReply(ReplyTo::request, 1ms);
        }
        if (!reply) reply = served.client().readReply(ReplyTo::request, 2s);
        ASSERT_TRUE(reply);
        EXPECT_LT(sent, kLength) << "the whole body was sent before any answer";
        EXPECT_EQ(reply->statusLine, "HTTP/1.1 408 Request Timeout");
        EXPECT_EQ(reply->header("Connection"), "close");
        // Not the progress limit: the body ran out as a whole, no earlier than its limit allows.
        EXPECT_GE(Clock::now() - start, timeouts.body);
        EXPECT_EQ(served.client().readAll(2s), "");  // nothing more, then closed
    }
}

TEST(ConnectionLoopTest, KeptAliveConnectionIsClosedWhenIdle) {
    ServedConnection served;
    for (int i = 0; i < 3; ++i) {
        // Requests within the idle limit keep it open.
        ASSERT_TRUE(served.client().send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
        const auto reply = served.client().readReply(ReplyTo::request, 2s);
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->status, 200);
        std::this_thread::sleep_for(150ms);
    }
    const auto start = Clock::now();
    EXPECT_EQ(served.client().readAll(3s), "");
    EXPECT_GE(Clock::now() - start, 150ms);
}

TEST(ConnectionLoopTest, EmptyLinesBeforeARequestAreSkipped) {
    const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    {
        // A client that ends its body with one CRLF more: the next request is still served.
        ServedConnection served;
        ASSERT_TRUE(served.client().send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx\r\n"));
        const auto first = served.client().readReply(ReplyTo::request, 2s);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, "ok x");
        ASSERT_TRUE(served.client().send(get));
        const auto second = served.client().readReply(ReplyTo::request, 2s);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->status, 200);
    }
    // Empty lines alone begin no request: the connection runs out as an idle one, unanswered.
    for (const std::string& before : {std::string(), get}) {
        SCOPED_TRACE(before.empty() ? "a new connection" : "a kept-alive connection");
        ServedConnection served;
        ASSERT_TRUE(served.client().send(before + "\r\n"));
        if (!before.empty()) {
            ASSERT_TRUE(served.client().readReply(ReplyTo::request, 2s));
        }
        EXPECT_EQ(served.client().readAll(3s), "");
    }
}

TEST(ConnectionLoopTest, ClosingAnswerArrivesWholeThenTheConnectionEnds) {
    const std::string request = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    struct Case {
        std::string label, after;
    };
    const Case cases[] = {
        {"nothing after the request", ""},
        {"a pipelined request after it", "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"a pipelined upload after it",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ServedConnection served;
        ASSERT_TRUE(served.client().send(request + c.after));
        const auto reply = served.client().readReply(ReplyTo::request, 3s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->header("Connection"), "close");
        EXPECT_EQ(reply->body, "ok ");
        EXPECT_TRUE(served.client().closedByPeer(3s));  // one answer only
    }
}

TEST(ConnectionLoopTest, LargeAnswerArrivesWholeToALateReader) {
    // Made before the connection, and time enough on a slow (sanitized) build to send it all
    // (a send that outlasts its limit ends the connection, even when its last bytes went out)
    // and to check it before the next request.
    const std::string expected = largeBody();
    ConnectionTimeouts timeouts = shortTimeouts();
    timeouts.send = 20s;
    timeouts.idle = 20s;
    ServedConnection served(timeouts);
    ASSERT_TRUE(served.client().send("GET /large HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::this_thread::sleep_for(100ms);  // the sockets' buffers fill and the server's send stops
    const auto reply = served.client().readReply(ReplyTo::request, 20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->body == expected) << "a body of " << reply->body.size() << " bytes differs";
    // The connection is still kept alive after it.
    ASSERT_TRUE(served.client().send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    const auto next = served.client().readReply(ReplyTo::request, 2s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "ok ");
}

TEST(ConnectionLoopTest, RefusalsToHEADCarryNoContent) {
    for (const std::string bytes :
         {"HEAD * HTTP/1.1\r\nHost: a\r\n\r\n", "HEAD / HTTP/1.1\r\nHost a\r\n\r\n", "HEAD / HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(bytes);
        ServedConnection served;
        ASSERT_TRUE(served.client().send(bytes));
        const auto reply = served.client().readReply(ReplyTo::head, 2s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->statusLine, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(reply->header("Content-Length"), "15");
        EXPECT_EQ(served.client().readAll(2s), "");  // no content after the head
    }
}

TEST(ConnectionLoopTest, FailingHandlerGets500AndTheConnectionEnds) {
    for (const std::string method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        ServedConnection served;
        // The request pipelined behind the failing one is not served.
        ASSERT_TRUE(
            served.client().send(method + " /fail HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n"));
        const auto reply = served.client().readReply(method == "HEAD" ? ReplyTo::head : ReplyTo::request, 2s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->statusLine, "HTTP/1.1 500 Internal Server Error");
        EXPECT_EQ(reply->header("Connection"), "close");
        EXPECT_EQ(reply->body, method == "HEAD" ? "" : "500 Internal Server Error");
        EXPECT_EQ(served.client().readAll(2s), "");  // nothing more, then closed
    }
}

TEST(ConnectionLoopTest, TryAgainAnswersAreHeldAndOthersAreNot) {
    ServedConnection served;
    for (const std::string path : {"/busy", "/fine", "/busy"}) {
        SCOPED_TRACE(path);
        const auto start = Clock::now();
        ASSERT_TRUE(served.client().send("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n"));
        const auto reply = served.client().readReply(ReplyTo::request, 3s);
        ASSERT_TRUE(reply);
        const bool busy = path == "/busy";
        EXPECT_EQ(reply->status, busy ? 503 : 200);
        if (busy) {
            EXPECT_GE(Clock::now() - start, 300ms);
        } else {
            EXPECT_LT(Clock::now() - start, 300ms);
        }
    }
}

// A connection is counted as its thread's the moment it is handed over, before that thread has
// run, and counted as ended however its start ends: served and closed, or refused by the event
// loop (here its descriptor is no longer open).
TEST(ConnectionLoopTest, AConnectionIsCountedAtOnceAndEndedHoweverItEnds) {
    const Routing routing = [](const Request&) -> Routed { return Response{}; };
    HashingPool pool(1);
    const ServerParts parts{&routing, &pool, shortTimeouts()};
    for (const bool served : {true, false}) {
        SCOPED_TRACE(served ? "served" : "refused by the event loop");
        boost::asio::io_context context(1);
        ConnectionCounts counts;
        test::LoopbackListener listener;
        Connection client(listener.port());
        int descriptor = listener.accept();
        ASSERT_GE(descriptor, 0);
        if (!served) ::close(descriptor);  // its number now names nothing
        startConnection(descriptor, boost::asio::ip::tcp::endpoint{}, context, &parts, &counts);
        EXPECT_EQ(counts.open.load(), 1u);
        EXPECT_EQ(counts.ended.load(), 0u);
        std::thread loop([&context] { context.run(); });  // returns once the connection has ended
        if (served) {
            ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
            const auto reply = client.readReply(ReplyTo::request, 2s);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 200);
        }
        loop.join();
        EXPECT_EQ(counts.open.load(), 0u);
        EXPECT_EQ(counts.ended.load(), 1u);
    }
}

}  // namespace
}  // namespace lumara
