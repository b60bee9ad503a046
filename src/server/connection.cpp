// One connection's life on the I/O thread that owns it: its requests read, routed, answered and
// written in order under the connection's time limits; only handlers that hash passwords leave
// for the hashing pool, and their answer comes back to this thread.
#include "server/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>

#include "server/client_address.h"
#include "server/hashing_pool.h"
#include "server/request_reader.h"
#include "server/wire_format.h"
#include "text.h"

namespace lumara {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Timer = net::basic_waitable_timer<Clock, net::wait_traits<Clock>, Executor>;

// The most a connection reads at once. Its buffer holds at most the head limit plus one read.
constexpr std::size_t kReadSize = 16 * 1024;
// What a closing connection still reads and throws away, so that a client that is still
// sending when we answer and close receives our answer instead of a reset.
constexpr std::size_t kDrainLimit = 11 * 1024 * 1024;
constexpr Clock::time_point kNever = Clock::time_point::max();

/// One connection's socket and its deadline. The connection loop moves the deadline; a
/// watchdog on the same thread cancels the socket's pending operation once it has passed.
struct Connection {
    explicit Connection(Socket&& connected) : socket(std::move(connected)), timer(socket.get_executor()) {}

    /// Each answer goes out in one write, so a connection's first write never waits for an
    /// acknowledgement; once a connection is kept alive (or has sent "100 Continue"), a later
    /// write could wait for that of the one before. From then on, writes go out at once.
    void writeAtOnce() {
        if (noDelay) return;
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        noDelay = true;
    }

    /// Moves the deadline; the watchdog's timer is reset only when it would fire too late.
    void setDeadline(Clock::time_point when) {
        deadline = when;
        if (when < armed) {
            armed = when;
            timer.expires_at(when);
        }
    }

    Socket socket;
    Timer timer;
    Clock::time_point deadline = kNever;
    Clock::time_point armed = kNever;
    bool timedOut = false;
    bool finished = false;
    bool noDelay = false;
    /// The counts of the thread that owns this connection, if it keeps them.
    ConnectionCounts* counts = nullptr;
};

net::awaitable<void> watchdog(std::shared_ptr<Connection> connection) {
    const auto token = net::as_tuple(net::use_awaitable);
    for (;;) {
        std::ignore = co_await connection->timer.async_wait(token);
        if (connection->finished) co_return;
        if (Clock::now() >= connection->deadline) {
            connection->timedOut = true;
            boost::system::error_code ignored;
            connection->socket.cancel(ignored);
            connection->deadline = kNever;
        }
        connection->armed = connection->deadline;
        connection->timer.expires_at(connection->deadline);
    }
}

std::string_view bytesOf(const beast::flat_buffer& buffer) {
    const auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

/// What follows a write on the connection.
enum class AfterWrite { more, close };

/// The socket as a stream whose writes carry `flags`. Before a close, MSG_MORE: the last
/// segment waits in the socket and leaves with the FIN, one packet less.
struct SendingStream {
    using executor_type = Executor;
    Socket& socket;
    int flags;
    executor_type get_executor() { return socket.get_executor(); }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return socket.async_send(buffers, flags, std::forward<Token>(token));
    }
};

net::awaitable<boost::system::error_code> sendBytes(Connection& connection, std::string_view head,
                                                    std::string_view body, const ConnectionTimeouts& timeouts,
                                                    AfterWrite after = AfterWrite::more) {
    connection.setDeadline(Clock::now() + timeouts.send);
    const std::array<net::const_buffer, 2> buffers{net::buffer(head.data(), head.size()),
                                                   net::buffer(body.data(), body.size())};
    SendingStream stream{connection.socket, after == AfterWrite::close ? MSG_MORE : 0};
    auto [ec, written] = co_await net::async_write(stream, buffers, net::as_tuple(net::use_awaitable));
    std::ignore = written;
    // The deadline may pass just as the write completes, too late to cancel it.
    if (!ec && connection.timedOut) ec = net::error::timed_out;
    co_return ec;
}

/// Ends a connection that we close: no more bytes from us, then whatever the client still
/// sends is read and dropped (up to a bound in bytes and time), so that our last answer is not
/// lost to a reset.
net::awaitable<void> closeGently(Connection& connection, beast::flat_buffer& buffer,
                                 const ConnectionTimeouts& timeouts) {
    boost::system::error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
    connection.setDeadline(Clock::now() + timeouts.drain);
    std::size_t drained = 0;
    while (drained < kDrainLimit && !connection.timedOut) {
        buffer.clear();
        auto [ec, n] =
            co_await connection.socket.async_read_some(buffer.prepare(kReadSize), net::as_tuple(net::use_awaitable));
        if (ec) break;
        drained += n;
    }
    connection.socket.close(ignored);
}

/// Whether the client has sent bytes that we have not read yet.
bool hasWaitingInput(Socket& socket) {
    boost::system::error_code ec;
    return socket.available(ec) > 0 || ec;
}

/// Refuses the request with `refusal` (its content left out for a HEAD), then closes.
net::awaitable<void> refuse(Connection& connection, beast::flat_buffer& buffer, std::string& head,
                            const Refusal& refusal, unsigned version, BodyMode bodyMode,
                            const ConnectionTimeouts& timeouts) {
    connection.timedOut = false;
    const Response response = refusalResponse(refusal);
    const std::string_view body = serializeHead(head, response, version, bodyMode, ConnectionMode::close);
    if (co_await sendBytes(connection, head, body, timeouts, AfterWrite::close)) co_return;
    co_await closeGently(connection, buffer, timeouts);
}

/// The address of the connection's peer; the unspecified address when it has gone.
net::ip::address peerAddress(const Socket& socket) {
    boost::system::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    return ec ? net::ip::address{} : peer.address();
}

/// The answer to a complete request: routing's, or, for a route that hashes, its handler's
/// from the pool, or its busy answer when the pool has no place for the request's client.
net::awaitable<Response> answer(const Connection& connection, const Request& request, const ServerParts& parts) {
    Routed routed = (*parts.routing)(request);
    if (!routed.onPool) co_return std::move(routed.response);
    const ClientAddress client = requestClient(peerAddress(connection.socket), request);
    HashingPool::Outcome outcome = co_await parts.pool->run(client, *routed.onPool, request, net::use_awaitable);
    if (outcome) co_return std::move(*outcome);
    if (routed.whenBusy) co_return (*routed.whenBusy)(request);
    co_return refusalResponse({503, {}});
}

/// Serves one connection: its requests in order, each answered before the next is parsed, so
/// pipelined requests simply wait in the buffer.
net::awaitable<void> serveConnection(std::shared_ptr<Connection> connection, const ServerParts* parts) {
    const auto token = net::as_tuple(net::use_awaitable);
    const ConnectionTimeouts& timeouts = parts->timeouts;
    // Reused from request to request, so that a connection's steady state allocates nothing.
    beast::flat_buffer buffer(kHeadLimit + kReadSize);
    RequestReader reader;
    std::string head;
    // Known once: whether the peer is a reverse proxy on this machine, whose forwarding headers
    // pages may believe.
    reader.setFromLoopback(isLoopback(peerAddress(connection->socket)));

    connection->setDeadline(Clock::now() + timeouts.firstByte);
    net::co_spawn(connection->socket.get_executor(), watchdog(connection), net::detached);
    struct Finish {
        Connection& connection;
        ~Finish() {
            connection.finished = true;
            connection.timer.cancel();
            boost::system::error_code ignored;
            connection.socket.close(ignored);  // now, not when the watchdog lets go of it
            if (ConnectionCounts* counts = connection.counts) {
                counts->open.fetch_sub(1, std::memory_order_relaxed);
                counts->ended.fetch_add(1, std::memory_order_relaxed);
            }
        }
    } finish{*connection};

    for (;;) {
        reader.startMessage();
        ReadStep step;
        bool continueSent = false;
        // While the body is awaited: progress within bodyProgress, the whole within `body` of
        // the end of the head.
        Clock::time_point bodyDue = kNever;
        const auto awaitBody = [&] {
            connection->setDeadline(std::min(Clock::now() + timeouts.bodyProgress, bodyDue));
        };
        for (;;) {
            if (buffer.size() > 0) {
                const bool wasBegun = reader.begun();
                step = reader.put(bytesOf(buffer));
                // A head's time runs from its first byte; empty lines before it change nothing.
                if (!wasBegun && reader.begun()) connection->setDeadline(Clock::now() + timeouts.head);
                if (step.progress != ReadProgress::needMore) break;
                buffer.consume(step.consumed);
                if (reader.awaitsBody() && bodyDue == kNever) {
                    bodyDue = Clock::now() + timeouts.body;
                    awaitBody();
                }
                // A client that asked for it holds its body back until it hears this.
                if (reader.awaitsBody() && reader.expectsContinue() && !continueSent) {
                    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                    connection->writeAtOnce();
                    if (co_await sendBytes(*connection, kContinue, {}, timeouts)) co_return;
                    continueSent = true;
                    awaitBody();
                }
            }
            const bool begun = reader.begun();
            // The reader refuses before the buffer fills; should it ever be full, a read could
            // only return nothing, so the connection ends instead.
            if (buffer.size() >= buffer.max_size()) co_return;
            auto [ec, n] =
                co_await connection->socket.async_read_some(buffer.prepare(beast::read_size(buffer, kReadSize)), token);
            // The deadline may pass just as the read completes, too late to cancel it.
            if (!ec && connection->timedOut) ec = net::error::timed_out;
            if (ec) {
                // Out of time with a request begun: 408. Otherwise the client has gone, or never
                // began: just close.
                if (connection->timedOut && (begun || buffer.size() > 0))
                    co_await refuse(*connection, buffer, head, {408, {}}, reader.version(),
                                    reader.isHead() ? BodyMode::omit : BodyMode::send, timeouts);
                co_return;
            }
            buffer.commit(n);
            if (reader.awaitsBody()) awaitBody();
        }
        const BodyMode bodyMode = reader.isHead() ? BodyMode::omit : BodyMode::send;
        if (step.progress == ReadProgress::refused) {
            co_await refuse(*connection, buffer, head, step.refusal, reader.version(), bodyMode, timeouts);
            co_return;
        }

        connection->setDeadline(kNever);
        const Request& request = reader.request();
        // A flag, because co_await may not appear inside a catch handler.
        bool failed = false;
        Response response;
        try {
            if (reader.isAsterisk()) response.status = 200;  // "OPTIONS *": nothing to route
            else response = co_await answer(*connection, request, *parts);
        } catch (...) {
            failed = true;
        }
        if (failed) {
            co_await refuse(*connection, buffer, head, {500, {}}, reader.version(), bodyMode, timeouts);
            co_return;
        }

        const bool keepAlive = reader.keepAlive() && !listHasToken(response.header("Connection"), "close");
        const std::string_view body = serializeHead(head, response, reader.version(), bodyMode,
                                                    keepAlive ? ConnectionMode::keepAlive : ConnectionMode::close);
        const bool sent =
            !co_await sendBytes(*connection, head, body, timeouts, keepAlive ? AfterWrite::more : AfterWrite::close);
        recycleBody(std::move(response.body));  // written: its buffer serves a later answer
        if (!sent) co_return;                   // the client has gone
        buffer.consume(step.consumed);
        if (!keepAlive) {
            // The request was read whole. Only input beyond it (pipelined requests, or bytes
            // already waiting in the socket) could turn our close into a reset that takes the
            // answer with it; without any, the connection closes at once.
            if (buffer.size() > 0 || hasWaitingInput(connection->socket))
                co_await closeGently(*connection, buffer, timeouts);
            co_return;
        }
        connection->writeAtOnce();
        connection->setDeadline(Clock::now() + timeouts.idle);
    }
}

}  // namespace

void startConnection(int descriptor, const tcp& protocol, net::io_context& context, const ServerParts* parts,
                     ConnectionCounts* counts) {
    Socket socket(context.get_executor());
    boost::system::error_code ec;
    socket.assign(protocol, descriptor, ec);  // registers it with the thread's event loop
    if (ec) {
        ::close(descriptor);  // the event loop could not take it (out of memory)
        return;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    connection->counts = counts;
    if (counts) counts->open.fetch_add(1, std::memory_order_relaxed);
    net::co_spawn(context, serveConnection(connection, parts), net::detached);
}

void serveConnectionOnThisThread(int descriptor, const Routing& routing, const ConnectionTimeouts& timeouts) {
    net::io_context context(1);
    HashingPool pool(1);
    const ServerParts parts{&routing, &pool, timeouts};
    startConnection(descriptor, tcp::v4(), context, &parts);
    context.run();
}

}  // namespace lumara
