// The HTTP/1.x server: listens, accepts with back-off, parses requests with Beast, hands them
// to the application and writes the answers, one coroutine per connection on its own strand.
#include "server/http_server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "log.h"
#include "text.h"

namespace lumara {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

using Strand = net::strand<net::io_context::executor_type>;
using Socket = tcp::socket::rebind_executor<Strand>::other;

constexpr std::uint32_t kHeaderLimit = 1024 * 1024;
constexpr std::uint64_t kBodyLimit = 10 * 1024 * 1024;
// What a closing connection still reads and throws away, so that a client that is still
// sending when we answer and close receives our answer instead of a reset.
constexpr std::size_t kDrainLimit = kBodyLimit + kHeaderLimit;
// A connection keeps its buffers between requests; one that grew for a huge request gives the
// memory back once that request is done.
constexpr std::size_t kIdleBufferCapacity = 64 * 1024;
constexpr std::size_t kIdleFieldCapacity = 256;

/// What every connection needs from the server; lives until the process ends.
struct Services {
    const App* app;
    net::thread_pool* pool;
    net::io_context* ioc;
};

// ---------------------------------------------------------------------------------------
// Texts

std::string lowerFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

/// The system's description of `ec` as a sentence fragment ("address already in use").
std::string errorText(const boost::system::error_code& ec) { return lowerFirst(ec.message()); }

/// "Mon, 02 Jan 2006 15:04:05 GMT" for the current second. Formatting happens once per second
/// on each I/O thread; every other response copies the cached text.
std::string_view httpDate() {
    struct Cache {
        std::time_t second = -1;
        char text[29];
    };
    thread_local Cache cache;
    const std::time_t now = std::time(nullptr);
    if (now == cache.second) return {cache.text, sizeof cache.text};

    static constexpr char days[] = "SunMonTueWedThuFriSat";
    static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::tm utc{};
    gmtime_r(&now, &utc);
    char* p = cache.text;
    auto two = [&p](int value) {
        *p++ = static_cast<char>('0' + value / 10 % 10);
        *p++ = static_cast<char>('0' + value % 10);
    };
    p = std::copy_n(days + 3 * utc.tm_wday, 3, p);
    *p++ = ',';
    *p++ = ' ';
    two(utc.tm_mday);
    *p++ = ' ';
    p = std::copy_n(months + 3 * utc.tm_mon, 3, p);
    *p++ = ' ';
    const int year = utc.tm_year + 1900;
    two(year / 100);
    two(year);
    *p++ = ' ';
    two(utc.tm_hour);
    *p++ = ':';
    two(utc.tm_min);
    *p++ = ':';
    two(utc.tm_sec);
    std::copy_n(" GMT", 4, p);
    cache.second = now;
    return {cache.text, sizeof cache.text};
}

// ---------------------------------------------------------------------------------------
// Serializing responses

bool isFieldName(std::string_view name) noexcept {
    return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

/// Framing fields and Date belong to the server: a handler's own would contradict what is sent.
bool isServerOwnedField(std::string_view name) noexcept {
    return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection") ||
           iequals(name, "Date");
}

bool mayCarryBody(int status) noexcept { return status >= 200 && status != 204 && status != 304; }

/// Writes the status line and header block of `response` into `out` (cleared first) and
/// returns the body bytes that follow it on the wire.
std::string_view serializeHead(std::string& out, const Response& response, unsigned version, bool isHead,
                               bool close) {
    const int status = std::clamp(response.status, 100, 999);
    out.clear();
    out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    appendDecimal(out, static_cast<std::uint64_t>(status));
    out.push_back(' ');
    const std::string_view reason = reasonPhrase(status);
    if (reason.empty()) {
        out.append("status code ");
        appendDecimal(out, static_cast<std::uint64_t>(status));
    } else {
        out.append(reason);
    }
    out.append("\r\n");

    std::string_view declaredLength;
    for (const auto& [name, value] : response.headers) {
        if (!isFieldName(name)) continue;
        if (isServerOwnedField(name)) {
            if (declaredLength.empty() && iequals(name, "Content-Length")) declaredLength = value;
            continue;
        }
        out.append(name).append(": ");
        const std::size_t valueStart = out.size();
        out.append(value);
        // A line break inside a value would start a header of the client's choosing.
        std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(valueStart), out.end(),
                        [](char c) { return c == '\r' || c == '\n'; }, ' ');
        out.append("\r\n");
    }
    out.append("Date: ").append(httpDate()).append("\r\n");

    std::string_view body = response.bodyBytes();
    if (mayCarryBody(status)) {
        // A HEAD handler may describe the body without producing it; a HEAD answer that
        // neither produced nor described one states no length at all.
        const bool declared = !declaredLength.empty() &&
                              std::all_of(declaredLength.begin(), declaredLength.end(),
                                          [](char c) { return c >= '0' && c <= '9'; });
        if (!isHead || !body.empty()) {
            out.append("Content-Length: ");
            appendDecimal(out, body.size());
            out.append("\r\n");
        } else if (declared) {
            out.append("Content-Length: ").append(declaredLength).append("\r\n");
        }
    }
    if (close) out.append("Connection: close\r\n");
    else if (version == 10) out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
    if (isHead || !mayCarryBody(status)) body = {};
    return body;
}

/// The answer to a request the server refuses on its own; the connection closes after it.
Response refusal(int status, std::string_view text = {}) {
    Response response;
    response.status = status;
    response.addFixed("Content-Type", "text/plain; charset=utf-8");
    if (text.empty()) response.body.append(std::to_string(status)).append(" ").append(reasonPhrase(status));
    else response.body = text;
    return response;
}

/// The status to refuse a request with after a read failure, or nothing when the client has
/// gone (end of stream, reset, a message cut short) and the connection just closes.
std::optional<int> refusalFor(const boost::system::error_code& ec) {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    // Not one of Beast's HTTP parse errors, so the socket itself failed: the client has gone.
    if (ec.category() != http::make_error_code(http::error::bad_method).category()) return std::nullopt;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::short_read)
        return std::nullopt;
    return 400;
}

// ---------------------------------------------------------------------------------------
// Requests

bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view item = trimOws(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (iequals(item, token)) return true;
    }
    return false;
}

/// The path-and-query form of a request target: itself when it begins with "/", the part
/// after the authority of an absolute "http://host/..." target (into `storage` when a "/"
/// must be put in front), or nothing for any other form.
std::optional<std::string_view> originForm(std::string_view target, std::string& storage) {
    if (!target.empty() && target.front() == '/') return target;
    std::size_t schemeLength = 0;
    if (startsWithNoCase(target, "http://")) schemeLength = 7;
    else if (startsWithNoCase(target, "https://")) schemeLength = 8;
    else return std::nullopt;
    const std::size_t rest = target.find_first_of("/?", schemeLength);
    if (rest != std::string_view::npos && target[rest] == '/') return target.substr(rest);
    storage.assign("/");
    if (rest != std::string_view::npos) storage.append(target.substr(rest));
    return std::string_view(storage);
}

/// One request as it arrives, kept by its connection and reused from request to request so
/// that the steady state allocates nothing: the start line and the fields are copied back to
/// back into `head`, the body into `body`.
struct Incoming {
    struct Slice {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
    };
    std::string head;
    Slice method, target;
    std::vector<std::pair<Slice, Slice>> fields;
    http::verb verb = http::verb::unknown;
    unsigned version = 11;
    std::size_t hosts = 0;
    std::size_t transferEncodings = 0;
    bool chunkedOnly = false;  // the last Transfer-Encoding field says just "chunked"
    bool expectsContinue = false;
    std::string body;

    std::string_view text(Slice slice) const { return {head.data() + slice.offset, slice.size}; }

    void clear() {
        if (head.capacity() > kIdleBufferCapacity) std::string().swap(head);
        if (body.capacity() > kIdleBufferCapacity) std::string().swap(body);
        if (fields.capacity() > kIdleFieldCapacity) decltype(fields)().swap(fields);
        head.clear();
        body.clear();
        fields.clear();
        method = target = {};
        verb = http::verb::unknown;
        version = 11;
        hosts = 0;
        transferEncodings = 0;
        chunkedOnly = false;
        expectsContinue = false;
    }

    /// Whether the Host field is as HTTP/1.1 demands (exactly one) and HTTP/1.0 allows (at
    /// most one).
    bool hostValid() const { return hosts == 1 || (hosts == 0 && version == 10); }

    /// Whether the body's framing is one the server reads. Of the transfer codings only a lone
    /// "chunked" is: with any other the body's end is unknown, and reading on would take the
    /// body for the next request. HTTP/1.0 has no transfer codings.
    bool framingKnown() const {
        return version < 11 || transferEncodings == 0 || (transferEncodings == 1 && chunkedOnly);
    }
};

/// Beast's request parser fills `Incoming`. Beast's own message type is not used: its fields
/// throw on a value over 64 KiB, from inside the read, where nothing could answer the client.
class RequestParser final : public http::basic_parser<true> {
public:
    explicit RequestParser(Incoming& incoming) : incoming_(incoming) {
        incoming_.clear();
        header_limit(kHeaderLimit);
        body_limit(kBodyLimit);
    }

private:
    Incoming::Slice keep(beast::string_view text) {
        const Incoming::Slice slice{static_cast<std::uint32_t>(incoming_.head.size()),
                                    static_cast<std::uint32_t>(text.size())};
        incoming_.head.append(text.data(), text.size());
        return slice;
    }

    void on_request_impl(http::verb verb, beast::string_view method, beast::string_view target, int version,
                         beast::error_code&) override {
        incoming_.verb = verb;
        incoming_.method = keep(method);
        incoming_.target = keep(target);
        incoming_.version = static_cast<unsigned>(version);
    }

    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

    void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                       beast::error_code&) override {
        // Trailer fields after a chunked body are dropped: they are no request headers, and the
        // request's views into `head` are already taken when they arrive.
        if (headerDone_) return;
        if (name == http::field::host) ++incoming_.hosts;
        if (name == http::field::transfer_encoding) {
            ++incoming_.transferEncodings;
            incoming_.chunkedOnly = iequals({value.data(), value.size()}, "chunked");
        }
        if (name == http::field::expect && hasToken({value.data(), value.size()}, "100-continue"))
            incoming_.expectsContinue = true;
        const auto nameSlice = keep(nameText);
        incoming_.fields.emplace_back(nameSlice, keep(value));
    }

    void on_header_impl(beast::error_code&) override { headerDone_ = true; }

    void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
        // A declared length is only a promise: reserve no more than an idle buffer up front.
        if (length) incoming_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kIdleBufferCapacity)));
    }

    std::size_t on_body_impl(beast::string_view bytes, beast::error_code&) override {
        incoming_.body.append(bytes.data(), bytes.size());
        return bytes.size();
    }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, beast::error_code&) override {
        incoming_.body.append(bytes.data(), bytes.size());
        return bytes.size();
    }

    void on_finish_impl(beast::error_code&) override {}

    Incoming& incoming_;
    bool headerDone_ = false;
};

// ---------------------------------------------------------------------------------------
// Connections

net::awaitable<void> sendBytes(Socket& socket, std::string_view head, std::string_view body,
                           boost::system::error_code& ec) {
    const std::array<net::const_buffer, 2> buffers{net::buffer(head.data(), head.size()),
                                                   net::buffer(body.data(), body.size())};
    auto [writeError, written] = co_await net::async_write(socket, buffers, net::as_tuple(net::use_awaitable));
    std::ignore = written;
    ec = writeError;
}

/// Ends a connection that we close: no more bytes from us, then whatever the client still
/// sends is read and dropped (up to a bound), so that our last answer is not lost to a reset.
net::awaitable<void> closeGently(Socket& socket, beast::flat_buffer& buffer) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::size_t drained = 0;
    while (drained < kDrainLimit) {
        buffer.clear();
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(64 * 1024), net::as_tuple(net::use_awaitable));
        if (ec) break;
        drained += n;
    }
    socket.close(ignored);
}

/// Refuses the request with `status`, then closes.
net::awaitable<void> refuse(Socket& socket, beast::flat_buffer& buffer, std::string& head, int status,
                            unsigned version, std::string_view text = {}) {
    const Response response = refusal(status, text);
    const std::string_view body = serializeHead(head, response, version, false, true);
    boost::system::error_code ec;
    co_await sendBytes(socket, head, body, ec);
    if (ec) co_return;
    co_await closeGently(socket, buffer);
}

/// Password hashing takes tens of milliseconds of processor time per request. Workers run it at
/// a lower priority than the I/O threads, so a burst of logins never slows the other connections.
void lowerWorkerPriority() {
    thread_local const bool lowered = setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10) == 0;
    (void)lowered;
}

/// Runs a route's handler where it was started (the worker pool); whoever awaits it resumes on
/// its own strand with the answer.
net::awaitable<Response> runHandler(const Handler* handler, const Request* request) {
    lowerWorkerPriority();
    co_return (*handler)(*request);
}

/// Serves one connection: its requests in order, each answered before the next is parsed, so
/// pipelined requests simply wait in `buffer`.
net::awaitable<void> serveConnection(Socket socket, const Services* services) {
    const auto token = net::as_tuple(net::use_awaitable);
    beast::flat_buffer buffer;
    // Reused from request to request, so a connection's steady state allocates nothing here.
    Incoming incoming;
    Request request;
    std::string decodedPath;
    std::string absoluteTarget;
    std::string head;

    for (;;) {
        RequestParser parser(incoming);  // a parser serves one message only
        auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, token);
        if (ec) {
            if (const auto status = refusalFor(ec)) co_await refuse(socket, buffer, head, *status, incoming.version);
            co_return;
        }

        const unsigned version = incoming.version;
        if (!incoming.hostValid()) {
            co_await refuse(socket, buffer, head, 400, version);
            co_return;
        }
        if (!incoming.framingKnown()) {
            co_await refuse(socket, buffer, head, 501, version, "Unsupported transfer encoding");
            co_return;
        }
        const std::string_view target = incoming.text(incoming.target);
        const bool asterisk = target == "*" && incoming.verb == http::verb::options;
        const auto origin = asterisk ? std::optional<std::string_view>("*") : originForm(target, absoluteTarget);
        if (!origin || (!asterisk && !setTarget(request, *origin, decodedPath))) {
            co_await refuse(socket, buffer, head, 400, version);
            co_return;
        }

        if (!parser.is_done()) {
            // A client that asked for it holds its body back until it hears this.
            if (version >= 11 && incoming.expectsContinue) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                co_await sendBytes(socket, kContinue, {}, ec);
                if (ec) co_return;
            }
            std::tie(ec, n) = co_await http::async_read(socket, buffer, parser, token);
            if (ec) {
                if (const auto status = refusalFor(ec)) co_await refuse(socket, buffer, head, *status, version);
                co_return;
            }
        }

        request.method = incoming.text(incoming.method);
        request.headers.clear();
        for (const auto& [name, value] : incoming.fields) request.headers.emplace_back(incoming.text(name), incoming.text(value));
        request.body = incoming.body;

        // A flag, because co_await may not appear inside a catch handler.
        bool failed = false;
        Dispatch dispatch;
        try {
            if (asterisk) {
                dispatch.response.status = 200;  // "OPTIONS *": the server itself, nothing to route
            } else {
                dispatch = (*services->app)(request);
                if (dispatch.onPool)
                    dispatch.response = co_await net::co_spawn(services->pool->get_executor(),
                                                               runHandler(dispatch.onPool, &request), net::use_awaitable);
            }
        } catch (...) {
            failed = true;
        }
        if (failed) {
            co_await refuse(socket, buffer, head, 500, version);
            co_return;
        }

        const bool isHead = incoming.verb == http::verb::head;
        const bool keepAlive = parser.keep_alive() && !hasToken(dispatch.response.header("Connection"), "close");
        const std::string_view body = serializeHead(head, dispatch.response, version, isHead, !keepAlive);
        co_await sendBytes(socket, head, body, ec);
        recycleBody(std::move(dispatch.response.body));  // written: its buffer serves a later answer
        if (ec) co_return;  // the client has gone
        if (!keepAlive) {
            co_await closeGently(socket, buffer);
            co_return;
        }
        if (buffer.capacity() > kIdleBufferCapacity && buffer.size() <= kIdleBufferCapacity) buffer.shrink_to_fit();
        if (request.headers.capacity() > kIdleFieldCapacity) decltype(request.headers)().swap(request.headers);
    }
}

// ---------------------------------------------------------------------------------------
// Listening and accepting

/// Failures that pass: out of descriptors or memory, and the network errors of a single
/// pending connection that Linux reports through accept itself.
bool isTemporaryAcceptError(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNRESET:
        case ETIMEDOUT:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case ENOPROTOOPT:
        case EOPNOTSUPP:
            return true;
        default:
            return false;
    }
}

std::string formatPause(std::chrono::milliseconds pause) {
    std::string text;
    if (pause >= 1s && pause % 1s == 0ms) {
        appendDecimal(text, static_cast<std::uint64_t>(pause / 1s));
        text.push_back('s');
    } else {
        appendDecimal(text, static_cast<std::uint64_t>(pause.count()));
        text.append("ms");
    }
    return text;
}

std::string endpointText(const tcp::endpoint& endpoint) {
    std::string text;
    const auto address = endpoint.address();
    if (address.is_v6()) text.append("[").append(address.to_string()).append("]");
    else text.append(address.to_string());
    text.push_back(':');
    appendDecimal(text, endpoint.port());
    return text;
}

net::awaitable<std::string> acceptLoop(tcp::acceptor* acceptor, const Services* services) {
    const auto token = net::as_tuple(net::use_awaitable);
    net::steady_timer timer(acceptor->get_executor());
    std::chrono::milliseconds pause = 0ms;
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(net::make_strand(*services->ioc), token);
        if (!ec) {
            pause = 0ms;
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);  // answers go out in one write each
            net::co_spawn(socket.get_executor(), serveConnection(std::move(socket), services), net::detached);
            continue;
        }
        boost::system::error_code ignored;
        const std::string where = "accept tcp " + endpointText(acceptor->local_endpoint(ignored)) + ": accept4: ";
        if (!isTemporaryAcceptError(ec)) co_return where + errorText(ec);
        pause = pause == 0ms ? 5ms : std::min<std::chrono::milliseconds>(pause * 2, 1s);
        logLine("http: Accept error: " + where + errorText(ec) + "; retrying in " + formatPause(pause));
        timer.expires_after(pause);
        std::ignore = co_await timer.async_wait(token);
    }
}

/// The port number of a port text: empty means 0 (the system chooses); a decimal number, with
/// an optional sign, must lie in 0..65535 (a sign alone reads as 0). Service names are not
/// looked up. Anything else yields the error's text.
std::optional<std::string> parsePort(std::string_view text, std::uint16_t& port) {
    port = 0;
    if (text.empty()) return std::nullopt;
    // The listen address is ":" + text, so these make the address itself malformed.
    const std::string address = ":" + std::string(text);
    if (text.find(':') != std::string_view::npos) return "listen tcp: address " + address + ": too many colons in address";
    if (text.find('[') != std::string_view::npos) return "listen tcp: address " + address + ": unexpected '[' in address";
    if (text.find(']') != std::string_view::npos) return "listen tcp: address " + address + ": unexpected ']' in address";
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "listen tcp: lookup tcp/" + std::string(text) + ": unknown port";
    std::uint32_t value = 0;
    for (const char c : digits) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) break;
    }
    if (value > 65535 || (negative && value != 0)) return "listen tcp: address " + std::string(text) + ": invalid port";
    port = static_cast<std::uint16_t>(value);
    return std::nullopt;
}

/// Opens one dual-stack listening socket on every interface (IPv4 alone where IPv6 is
/// missing), or returns the error's text.
std::optional<std::string> openListener(tcp::acceptor& acceptor, std::uint16_t port) {
    const std::string where = "listen tcp :" + std::to_string(port) + ": ";
    boost::system::error_code ec;
    bool v6 = true;
    acceptor.open(tcp::v6(), ec);
    if (ec) {
        v6 = false;
        acceptor.open(tcp::v4(), ec);
    }
    if (ec) return where + "socket: " + errorText(ec);
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec && v6) acceptor.set_option(net::ip::v6_only(false), ec);
    if (ec) return where + "setsockopt: " + errorText(ec);
    const tcp::endpoint endpoint(v6 ? net::ip::address(net::ip::address_v6::any())
                                    : net::ip::address(net::ip::address_v4::any()),
                                 port);
    acceptor.bind(endpoint, ec);
    if (ec) return where + "bind: " + errorText(ec);
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return where + "listen: " + errorText(ec);
    return std::nullopt;
}

/// Thousands of concurrent connections need thousands of descriptors; the soft limit is often
/// far below what the system allows this process.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    std::ignore = setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

std::string serveHttp(const std::string& port, const App& app) {
    raiseOpenFileLimit();
    std::uint16_t portNumber = 0;
    if (auto error = parsePort(port, portNumber)) return *error;

    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    net::io_context ioc(static_cast<int>(threads));
    tcp::acceptor acceptor(ioc);
    if (auto error = openListener(acceptor, portNumber)) return *error;

    // Declared after the io_context so that it goes first: its queued work holds connections
    // whose sockets belong to the io_context.
    net::thread_pool pool(threads);
    const Services services{&app, &pool, &ioc};
    std::string failure;
    net::co_spawn(ioc, acceptLoop(&acceptor, &services), [&](std::exception_ptr thrown, std::string error) {
        failure = std::move(error);
        if (thrown) {
            try {
                std::rethrow_exception(thrown);
            } catch (const std::exception& e) {
                failure = std::string("http: ") + e.what();
            } catch (...) {
                failure = "http: accept loop failed";
            }
        }
        ioc.stop();
    });

    // Handler exceptions become a 500 in serveConnection and `detached` drops any other
    // exception of a connection; this loop only keeps a thread alive should anything else throw.
    auto run = [&ioc] {
        for (;;) {
            try {
                ioc.run();
                return;
            } catch (...) {
            }
        }
    };
    std::vector<std::thread> runners;
    runners.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) runners.emplace_back(run);
    run();
    // Only a failure gets here: let every thread leave the io_context before it is destroyed.
    ioc.stop();
    for (auto& runner : runners) runner.join();
    pool.stop();
    pool.join();
    return failure;
}

}  // namespace lumara
