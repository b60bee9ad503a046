// Bytes to a request: the request parser (Beast's basic_parser) with the server's limits, the
// checks on a complete head, and the request that routing sees. No sockets: the connection
// loop, the unit tests and the fuzz target push bytes through the same reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/http_types.h"
#include "server/http/responses.h"

namespace lumara {

/// Everything buffered before a request is complete (request line, header fields, chunk-size
/// lines with their extensions, trailers) counts against this limit: 431 for a head over it,
/// 400 for chunk framing that takes it past.
constexpr std::size_t kHeadLimit = 64 * 1024;
/// The largest request body, on every route: the forms hold a few short fields. 413 above.
constexpr std::uint64_t kBodyLimit = 64 * 1024;

struct ReaderLimits {
    std::size_t head = kHeadLimit;
    std::uint64_t body = kBodyLimit;
};

/// What the reader knows of a request head when it is complete: the facts the head checks
/// judge.
struct RequestHead {
    std::string_view target;
    unsigned version = 11;   ///< 10 or 11
    bool isOptions = false;  ///< the method is OPTIONS
    std::size_t hosts = 0;   ///< Host fields
    std::size_t transferEncodings = 0;
    bool chunkedOnly = false;  ///< the last Transfer-Encoding field says just "chunked"
};

/// The checks on a complete head: one Host field on HTTP/1.1 (at most one on HTTP/1.0), a
/// body framing the server reads (no transfer coding but a lone "chunked"), and a target in
/// origin form, absolute form or "*" for OPTIONS, whose escapes decode. Returns the refusal,
/// or nothing for a head the server serves.
[[nodiscard]] std::optional<Refusal> checkHead(const RequestHead& head);

/// Whether the comma-separated `list` (a Connection or Expect value) holds `token`, compared
/// without regard to case.
[[nodiscard]] bool listHasToken(std::string_view list, std::string_view token);

/// The path-and-query form of a request target: itself when it begins with "/", the part after
/// the authority of an absolute "http://host/..." target (into `storage` when a "/" must be put
/// in front), or nothing for any other form.
[[nodiscard]] std::optional<std::string_view> originForm(std::string_view target, std::string& storage);

enum class ReadProgress {
    needMore,         ///< the request is not complete: read more and put again
    messageComplete,  ///< `request()` is ready
    refused,          ///< answer `ReadStep::refusal`, then close
};

struct ReadStep {
    /// Bytes the caller drops from the front of its buffer now. While a head is incomplete this
    /// counts only the empty lines skipped before its request line: the caller keeps the head's
    /// bytes and puts them again, with more behind them. After a complete message it is the
    /// message's size, with the empty lines before it not counted yet; the caller drops them
    /// only once the answer is sent, since the request's views point into them.
    std::size_t consumed = 0;
    ReadProgress progress = ReadProgress::needMore;
    Refusal refusal;
};

/// Reads one request after another from one connection's bytes. Reused from request to
/// request, so that its steady state allocates nothing.
class RequestReader {
public:
    explicit RequestReader(ReaderLimits limits = {});
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    /// Begins a new request; the previous one's views are gone.
    void startMessage();

    /// Marks the requests read from now on as coming from the client `peer`, a loopback peer
    /// or not (`Request::peer`, `Request::fromLoopback`); set once per connection.
    void setPeer(const ClientAddress& peer, bool fromLoopback) noexcept;

    /// Parses `buffered`: every byte the caller holds that the reader has not yet consumed,
    /// from the front. A complete request's fields, target and body are views into these
    /// bytes (the head and body were copied out only if more reads were needed to complete
    /// the request, since the caller's buffer may then move).
    [[nodiscard]] ReadStep put(std::string_view buffered);

    /// Whether any byte of the current request has arrived; empty lines before its request
    /// line (skipped, up to a few) are none of it.
    bool begun() const noexcept;
    /// Whether the current request's head is complete and checked, its body still to come.
    bool awaitsBody() const noexcept;

    /// The complete request (after `messageComplete`), valid until the caller changes its
    /// buffer or starts the next message.
    const Request& request() const noexcept;
    unsigned version() const noexcept;      ///< 10 or 11; 11 before the request line is read
    bool isHead() const noexcept;           ///< the method is HEAD
    bool isAsterisk() const noexcept;       ///< "OPTIONS *": the server itself, nothing to route
    bool keepAlive() const noexcept;        ///< the client keeps the connection open after it
    bool expectsContinue() const noexcept;  ///< HTTP/1.1 with "Expect: 100-continue"

private:
    struct State;
    class Parser;
    std::unique_ptr<State> state_;
};

/// Reads the requests in `bytes` as a connection that received them all at once would: calls
/// `serve` for each complete request (its views valid during the call), and stops at the first
/// refusal, or where the bytes end before a request does. Returns that last step; its
/// `consumed` counts every byte taken up to there.
ReadStep readRequests(std::string_view bytes, RequestReader& reader,
                      const std::function<void(const RequestReader&)>& serve);

}  // namespace lumara
