// One connection's life on the I/O thread that owns it: its requests read, routed, answered and
// written in order under the connection's time limits; only handlers that hash passwords leave
// for the hashing pool, and their answer comes back to this thread.
#include "server/io/connection.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>

#include "base/text.h"
#include "clients/forwarded.h"
#include "server/http/body_buffers.h"
#include "server/http/request_reader.h"
#include "server/http/responses.h"
#include "server/http/wire_format.h"
#include "server/io/peer_address.h"
#include "server/pool/hashing_pool.h"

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

/// The phases of a connection's life, each under its own time limit (ConnectionTimeouts).
enum class Phase {
    firstByte,  ///< a new connection, before its first byte
    head,       ///< a request begun, its head not yet complete
    body,       ///< the head complete, its body on the way
    answer,     ///< routing, the handler, a "try again" answer's hold: no limit
    send,       ///< an answer, or "100 Continue", on its way to the client
    idle,       ///< kept alive: after an answer, before the next request's first byte
    drain,      ///< closing: what the client still sends is read and dropped
};

/// One connection's socket, its phase and that phase's deadline. A watchdog on the same thread
/// cancels the socket's pending operation once the deadline has passed; a stream with time-outs
/// of its own (Beast's tcp_stream) would close the socket, leaving no way to send the 408, and
/// arm and cancel a timer around every read and write, where a phase only assigns a deadline.
struct Connection {
    Connection(Socket&& connected, const ConnectionTimeouts& limits)
        : socket(std::move(connected)), timer(socket.get_executor()), timeouts(limits) {}

    /// Each answer goes out in one write, so a connection's first write never waits for an
    /// acknowledgement; once a connection is kept alive (or has sent "100 Continue"), a later
    /// write could wait for that of the one before. From then on, writes go out at once.
    void writeAtOnce() {
        if (noDelay) return;
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        noDelay = true;
    }

    /// Enters `next`: its time limit runs from now. A body's whole limit runs from the end of
    /// its head; entering the body phase again (more of it has arrived, "100 Continue" has
    /// gone out) starts only its progress limit anew.
    void enter(Phase next) {
        switch (next) {
            case Phase::firstByte: setDeadline(Clock::now() + timeouts.firstByte); break;
            case Phase::head: setDeadline(Clock::now() + timeouts.head); break;
            case Phase::body: {
                const Clock::time_point now = Clock::now();
                if (phase == Phase::head) bodyDue = now + timeouts.body;
                setDeadline(std::min(now + timeouts.bodyProgress, bodyDue));
                break;
            }
            case Phase::answer: setDeadline(kNever); break;
            case Phase::send: setDeadline(Clock::now() + timeouts.send); break;
            case Phase::idle: setDeadline(Clock::now() + timeouts.idle); break;
            case Phase::drain: setDeadline(Clock::now() + timeouts.drain); break;
        }
        phase = next;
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
    const ConnectionTimeouts& timeouts;
    Phase phase = Phase::firstByte;
    Clock::time_point bodyDue = kNever;
    Clock::time_point deadline = kNever;
    Clock::time_point armed = kNever;
    bool timedOut = false;
    bool finished = false;
    bool noDelay = false;
    /// The counts of the thread that owns this connection, if it keeps them.
    ConnectionCounts* counts = nullptr;
    /// The peer's address, as accepted (unspecified if it had gone before the connection began).
    net::ip::address peer;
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

/// Ends the connection when its loop returns, however it returns: the watchdog stopped, the
/// socket closed, the thread's counts told.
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
};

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

/// Sends as much of `head` and `body` as the socket takes without waiting; `flags` are added to
/// the send's own. Returns the bytes sent, or sets `ec`.
std::size_t sendWhatFits(Socket& socket, std::string_view head, std::string_view body, int flags,
                         boost::system::error_code& ec) {
    std::array<iovec, 2> parts{iovec{const_cast<char*>(head.data()), head.size()},
                               iovec{const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = body.empty() ? 1 : 2;
    for (;;) {
        const ssize_t sent = ::sendmsg(socket.native_handle(), &message, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
        return 0;
    }
}

/// Writes `head` and `body` whole. A client that waits for its answer has room for it in its
/// socket, so nearly every answer leaves in the first send, at once; the rest, if any, is
/// written as the client takes it, under the send phase's time limit.
net::awaitable<boost::system::error_code> sendBytes(Connection& connection, std::string_view head,
                                                    std::string_view body, AfterWrite after = AfterWrite::more) {
    connection.enter(Phase::send);
    const int flags = after == AfterWrite::close ? MSG_MORE : 0;
    boost::system::error_code ec;
    const std::size_t sent = sendWhatFits(connection.socket, head, body, flags, ec);
    if (ec) co_return ec;
    if (sent < head.size() + body.size()) {
        const std::size_t fromHead = std::min(sent, head.size());
        head.remove_prefix(fromHead);
        body.remove_prefix(sent - fromHead);
        const std::array<net::const_buffer, 2> buffers{net::buffer(head.data(), head.size()),
                                                       net::buffer(body.data(), body.size())};
        SendingStream stream{connection.socket, flags};
        std::tie(ec, std::ignore) = co_await net::async_write(stream, buffers, net::as_tuple(net::use_awaitable));
    }
    // The deadline may pass just as the write completes, too late to cancel it.
    if (!ec && connection.timedOut) ec = net::error::timed_out;
    co_return ec;
}

/// How reading a request ended.
enum class ReadOutcome {
    complete,  ///< the reader holds the whole request
    refused,   ///< the reader refused it
    timedOut,  ///< out of time with a request begun (or bytes of one waiting): 408
    gone,      ///< the client has gone, or began no request in time: no answer, just close
};

/// What reading a request came to.
struct Read {
    ReadOutcome outcome = ReadOutcome::gone;
    /// For a complete request: its bytes at the front of the buffer, dropped once it is answered.
    std::size_t consumed = 0;
    /// For a refused or timed-out request: the refusal it gets.
    Refusal refusal;
};

/// Reads the next request into `reader`: from the bytes in `buffer` (pipelined requests wait
/// there), then from the socket, each byte on its phase's time limit. A client that asked for
/// it hears "100 Continue" before it sends its body.
net::awaitable<Read> readRequest(Connection& connection, RequestReader& reader, beast::flat_buffer& buffer) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    reader.startMessage();
    bool continueSent = false;
    for (;;) {
        if (buffer.size() > 0) {
            const bool wasBegun = reader.begun();
            const ReadStep step = reader.put(bytesOf(buffer));
            // A head's time runs from its first byte; empty lines before it change nothing.
            if (!wasBegun && reader.begun()) connection.enter(Phase::head);
            if (step.progress == ReadProgress::messageComplete)
                co_return Read{ReadOutcome::complete, step.consumed, {}};
            if (step.progress == ReadProgress::refused) co_return Read{ReadOutcome::refused, 0, step.refusal};
            buffer.consume(step.consumed);
            if (reader.awaitsBody()) connection.enter(Phase::body);
            // A client that asked for it holds its body back until it hears this.
            if (reader.awaitsBody() && reader.expectsContinue() && !continueSent) {
                connection.writeAtOnce();
                if (co_await sendBytes(connection, kContinue, {})) co_return Read{};
                continueSent = true;
                connection.enter(Phase::body);
            }
        }
        // The reader refuses before the buffer fills; should it ever be full, a read could
        // only return nothing, so the connection ends instead.
        if (buffer.size() >= buffer.max_size()) co_return Read{};
        auto [ec, n] = co_await connection.socket.async_read_some(buffer.prepare(beast::read_size(buffer, kReadSize)),
                                                                  net::as_tuple(net::use_awaitable));
        // The deadline may pass just as the read completes, too late to cancel it.
        if (!ec && connection.timedOut) ec = net::error::timed_out;
        if (ec) {
            // Out of time with a request begun: 408. Otherwise the client has gone, or never
            // began: just close.
            if (connection.timedOut && (reader.begun() || buffer.size() > 0))
                co_return Read{ReadOutcome::timedOut, 0, {408, {}}};
            co_return Read{};
        }
        buffer.commit(n);
    }
}

/// A request's answer, or the refusal that ends its connection; or, for a request that hashes,
/// the job the hashing pool answers it with.
using Reply = std::variant<Response, Refusal, PoolJob>;

/// What the request that `read` came to gets: the reader's refusal, or 408 when it ran out of
/// time, or the answer to the complete request, routing's; or routing's job for the hashing
/// pool; a 500 refusal when a handler fails.
Reply answer(Connection& connection, const Read& read, const RequestReader& reader, const ServerParts& parts) {
    if (read.outcome != ReadOutcome::complete) return read.refusal;
    connection.enter(Phase::answer);
    try {
        if (reader.isAsterisk()) return Response{};  // "OPTIONS *": nothing to route, 200
        Routed routed = (*parts.routing)(reader.request());
        if (Response* response = std::get_if<Response>(&routed)) return std::move(*response);
        return std::get<PoolJob>(routed);
    } catch (...) {
        return Refusal{500, {}};
    }
}

/// The hashing pool's answer to `job`: its handler's, or its busy answer when the pool has no
/// place for the request's client; a 500 refusal when the handler fails.
net::awaitable<Reply> answerFromPool(const ServerParts& parts, const Request& request, PoolJob job) {
    try {
        co_return co_await parts.pool->run(requestClient(request), job, request);
    } catch (...) {
        co_return Refusal{500, {}};
    }
}

/// Ends a connection that we close: no more bytes from us, then whatever the client still
/// sends is read and dropped (up to a bound in bytes and time), so that our last answer is not
/// lost to a reset.
net::awaitable<void> closeGently(Connection& connection, beast::flat_buffer& buffer) {
    boost::system::error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
    connection.enter(Phase::drain);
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
                            const Refusal& refusal, unsigned version, BodyMode bodyMode) {
    connection.timedOut = false;
    const Response response = refusalResponse(refusal);
    const std::string_view body = serializeHead(head, response, version, bodyMode, ConnectionMode::close);
    if (co_await sendBytes(connection, head, body, AfterWrite::close)) co_return;
    co_await closeGently(connection, buffer);
}

/// Waits out the hold of a "try again" answer before it is sent (ConnectionTimeouts::tryAgainHold).
net::awaitable<void> holdTryAgain(Connection& connection) {
    Timer hold(connection.socket.get_executor(), connection.timeouts.tryAgainHold);
    std::ignore = co_await hold.async_wait(net::as_tuple(net::use_awaitable));
}

/// Serves one connection: its requests in order, each read, then refused (which ends the
/// connection) or answered, its answer written, and the connection kept alive for the next or
/// closed. Each is answered before the next is parsed, so pipelined requests simply wait in the
/// buffer.
net::awaitable<void> serveConnection(std::shared_ptr<Connection> connection, const ServerParts* parts) {
    // Reused from request to request, so that a connection's steady state allocates nothing.
    beast::flat_buffer buffer(kHeadLimit + kReadSize);
    RequestReader reader;
    std::string head;
    // Known once: whether the peer is a reverse proxy on this machine, whose forwarding headers
    // pages may believe.
    reader.setPeer(clientAddressOf(connection->peer), isLoopback(connection->peer));
    connection->enter(Phase::firstByte);
    net::co_spawn(connection->socket.get_executor(), watchdog(connection), net::detached);
    const Finish finish{*connection};

    for (;;) {
        const Read read = co_await readRequest(*connection, reader, buffer);
        if (read.outcome == ReadOutcome::gone) co_return;
        Reply reply = answer(*connection, read, reader, *parts);
        if (PoolJob* job = std::get_if<PoolJob>(&reply))
            reply = co_await answerFromPool(*parts, reader.request(), *job);
        const BodyMode bodyMode = reader.isHead() ? BodyMode::omit : BodyMode::send;
        if (const Refusal* refusal = std::get_if<Refusal>(&reply)) {
            co_await refuse(*connection, buffer, head, *refusal, reader.version(), bodyMode);
            co_return;
        }

        Response& response = std::get<Response>(reply);
        if (response.status == 503) co_await holdTryAgain(*connection);
        const bool keepAlive = reader.keepAlive() && !listHasToken(response.header("Connection"), "close");
        const std::string_view body = serializeHead(head, response, reader.version(), bodyMode,
                                                    keepAlive ? ConnectionMode::keepAlive : ConnectionMode::close);
        const bool sent =
            !co_await sendBytes(*connection, head, body, keepAlive ? AfterWrite::more : AfterWrite::close);
        recycleBody(std::move(response.body));  // written: its buffer serves a later answer
        if (!sent) co_return;                   // the client has gone
        buffer.consume(read.consumed);
        if (!keepAlive) {
            // The request was read whole. Only input beyond it (pipelined requests, or bytes
            // already waiting in the socket) could turn our close into a reset that takes the
            // answer with it; without any, the connection closes at once.
            if (buffer.size() > 0 || hasWaitingInput(connection->socket)) co_await closeGently(*connection, buffer);
            co_return;
        }
        connection->writeAtOnce();
        connection->enter(Phase::idle);
        // The thread's other connections have their turn before this one reads again: a client
        // with requests waiting in the buffer takes no more than its share, and one that has
        // just been answered has had the time to send its next request, which the read then
        // finds at once instead of asking the socket for it too early.
        co_await net::post(connection->socket.get_executor(), net::use_awaitable);
    }
}

/// The peer of the connected socket `descriptor`; the unspecified IPv4 address when it has gone.
tcp::endpoint peerOf(int descriptor) {
    tcp::endpoint peer;
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    if (::getpeername(descriptor, peer.data(), &length) != 0) return tcp::endpoint{};
    peer.resize(length);
    return peer;
}

}  // namespace

void startConnection(int descriptor, const tcp::endpoint& peer, net::io_context& context, const ServerParts* parts,
                     ConnectionCounts* counts) {
    // Counted at once, so that the next choice of a thread sees it.
    if (counts) counts->open.fetch_add(1, std::memory_order_relaxed);
    // The rest runs on the connection's own thread: its socket joins that thread's event loop
    // from the thread that waits on it, and everything the connection allocates is made and
    // freed by that one thread.
    net::post(context, [descriptor, peer, &context, parts, counts] {
        Socket socket(context.get_executor());
        boost::system::error_code ec;
        socket.assign(peer.protocol(), descriptor, ec);  // registers it with the thread's event loop
        if (ec) {
            ::close(descriptor);  // the event loop could not take it (out of memory)
            if (counts) {
                counts->open.fetch_sub(1, std::memory_order_relaxed);
                counts->ended.fetch_add(1, std::memory_order_relaxed);
            }
            return;
        }
        auto connection = std::make_shared<Connection>(std::move(socket), parts->timeouts);
        connection->peer = peer.address();
        connection->counts = counts;
        net::co_spawn(context, serveConnection(connection, parts), net::detached);
    });
}

void serveConnectionOnThisThread(int descriptor, const Routing& routing, const ConnectionTimeouts& timeouts) {
    net::io_context context(1);
    HashingPool pool(1);
    const ServerParts parts{&routing, &pool, timeouts};
    startConnection(descriptor, peerOf(descriptor), context, &parts);
    context.run();
}

}  // namespace lumara
