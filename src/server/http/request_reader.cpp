// Bytes to a request: Beast's basic_parser fed from the connection's buffer, with the head and
// body limits, the head checks and the request that routing sees.
#include "server/http/request_reader.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/text.h"

namespace lumara {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// A connection keeps its field table between requests; one that grew for a huge head gives
// the memory back once that request is done.
constexpr std::size_t kIdleFieldCapacity = 256;

// The shortest last-chunk line (see `putBody`).
constexpr std::string_view kLastChunkLine = "0\r\n";

// Empty lines skipped before a request line. Some clients end a body with one CRLF more than
// its length, so a server ignores at least one; four leave a margin over that one, but a longer
// run is no client's and is refused (400) like any other bytes that are no request. Only CRLF
// ends an empty line, as it ends every other line of a head.
constexpr std::size_t kMaxEmptyLines = 4;

/// The refusal for a parse error: a head over the limit 431, a body over it 413, any other
/// malformation 400.
Refusal refusalFor(const beast::error_code& ec) {
    if (ec == http::error::header_limit) return {431, {}};
    if (ec == http::error::body_limit) return {413, {}};
    return {400, {}};
}

/// A stretch of the request's head: an offset from the head's first byte and a length, or,
/// for a field value that was folded over several lines, from the first byte of the reader's
/// unfolded values.
struct Slice {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    bool unfolded = false;
};

}  // namespace

bool listHasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view item = trimOws(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (iequals(item, token)) return true;
    }
    return false;
}

std::optional<std::string_view> originForm(std::string_view target, std::string& storage) {
    if (!target.empty() && target.front() == '/') return target;
    std::size_t schemeLength = 0;
    if (startsWithNoCase(target, "http://")) schemeLength = 7;
    else if (startsWithNoCase(target, "https://")) schemeLength = 8;
    else return std::nullopt;
    const std::size_t rest = target.find_first_of("/?", schemeLength);
    if (rest != std::string_view::npos && target[rest] == '/') return target.substr(rest);
    storage.clear();
    storage.push_back('/');
    if (rest != std::string_view::npos) storage.append(target.substr(rest));
    return std::string_view(storage);
}

std::optional<Refusal> checkHead(const RequestHead& head) {
    // Exactly one Host on HTTP/1.1, at most one on HTTP/1.0.
    if (head.hosts > 1 || (head.hosts == 0 && head.version != 10)) return Refusal{400, {}};
    // Of the transfer codings only a lone "chunked" is read: with any other the body's end is
    // unknown, and reading on would take the body for the next request. HTTP/1.0 has none.
    const bool framingKnown =
        head.version < 11 || head.transferEncodings == 0 || (head.transferEncodings == 1 && head.chunkedOnly);
    if (!framingKnown) return Refusal{501, "Unsupported transfer encoding"};
    if (head.target == "*") {
        if (head.isOptions) return std::nullopt;
        return Refusal{400, {}};
    }
    std::string absolute;
    const auto origin = originForm(head.target, absolute);
    if (!origin) return Refusal{400, {}};
    Request scratch;
    std::string decoded;
    if (!setTarget(scratch, *origin, decoded)) return Refusal{400, {}};
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------

/// Beast's request parser, filling the reader's state. Beast's own message type is not used:
/// the request line and the header fields stay where they lie in the connection's buffer, as
/// slices, so that a reused reader allocates nothing for them.
class RequestReader::Parser final : public http::basic_parser<true> {
public:
    explicit Parser(State& owner);

private:
    void on_request_impl(http::verb verb, beast::string_view method, beast::string_view target, int version,
                         beast::error_code&) override;
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                       beast::error_code&) override;
    void on_header_impl(beast::error_code&) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view bytes, beast::error_code&) override;
    void on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code&) override;
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, beast::error_code&) override;
    void on_finish_impl(beast::error_code&) override {}

    State& state_;
};

namespace {

/// What the reader has learnt of the message it is reading. All of it starts afresh with each
/// message: startMessage assigns a new one.
struct MessageState {
    // Where the head's offsets count from: the caller's bytes while the whole request lies in
    // them, the reader's copy of the head once more reads were needed.
    const char* base = nullptr;
    std::size_t baseSize = 0;  // bytes at `base` the parser was given
    Slice method, target;
    http::verb verb = http::verb::unknown;
    unsigned version = 11;
    std::size_t hosts = 0;
    std::size_t transferEncodings = 0;
    bool chunkedOnly = false;
    bool expectsContinue = false;
    bool keepAlive = false;

    bool begun = false;
    std::size_t emptyLines = 0;  // skipped before the request line
    bool headDone = false;       // the parser has delivered the head
    bool awaitingBody = false;   // the head is checked, the body still to come
    bool refused = false;
    std::size_t parsed = 0;  // bytes of an incomplete head the parser has already taken
    std::size_t headSize = 0;
    std::size_t framing = 0;  // chunk-size lines, chunk ends and trailers taken so far
    std::uint64_t chunkLeft = 0;
    std::uint64_t bodySize = 0;

    // The body: a view into the caller's bytes when it came whole, otherwise copied into the
    // reader's body buffer.
    std::string_view bodyView;
    bool bodyCopied = false;
};

}  // namespace

struct RequestReader::State : MessageState {
    explicit State(ReaderLimits readerLimits) : limits(readerLimits) {}

    std::string_view text(Slice slice) const {
        if (slice.unfolded) return std::string_view(unfoldedValues).substr(slice.offset, slice.size);
        return {base + slice.offset, slice.size};
    }
    Slice slice(beast::string_view part) const {
        return {static_cast<std::uint32_t>(part.data() - base), static_cast<std::uint32_t>(part.size())};
    }
    /// The slice of a field value: in the head where it lies there, or a copy. The parser hands
    /// a value folded over several lines from a buffer of its own, rewritten for the next one.
    Slice valueSlice(beast::string_view value) {
        if (value.data() >= base && value.data() + value.size() <= base + baseSize) return slice(value);
        const Slice copied{static_cast<std::uint32_t>(unfoldedValues.size()), static_cast<std::uint32_t>(value.size()),
                           true};
        unfoldedValues.append(value.data(), value.size());
        return copied;
    }
    void appendBody(beast::string_view bytes);
    ReadStep refuse(Refusal refusal) {
        refused = true;
        return {0, ReadProgress::refused, refusal};
    }
    ReadStep putHead(std::string_view buffered);
    ReadStep putBody(std::string_view bytes, std::size_t alreadyConsumed);
    ReadStep complete(std::size_t consumed);
    void moveOutOfBuffer();

    ReaderLimits limits;
    std::optional<Parser> parser;

    // The buffers: emptied for every message, their capacity kept.
    std::string headCopy;  // the head, once it no longer lies whole in the caller's bytes
    std::string unfoldedValues;
    std::vector<std::pair<Slice, Slice>> fields;
    std::string body;  // the body, when it did not come whole
    Request request;
    std::string absoluteTarget;
    std::string decodedPath;
};

RequestReader::Parser::Parser(State& owner) : state_(owner) {
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(owner.limits.head, UINT32_MAX)));
    body_limit(owner.limits.body);
}

void RequestReader::Parser::on_request_impl(http::verb verb, beast::string_view method, beast::string_view target,
                                            int version, beast::error_code&) {
    state_.verb = verb;
    state_.method = state_.slice(method);
    state_.target = state_.slice(target);
    state_.version = static_cast<unsigned>(version);
}

void RequestReader::Parser::on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                                          beast::error_code&) {
    // Trailer fields after a chunked body are no request headers: dropped.
    if (state_.headDone) return;
    const std::string_view valueText(value.data(), value.size());
    if (name == http::field::host) ++state_.hosts;
    if (name == http::field::transfer_encoding) {
        ++state_.transferEncodings;
        state_.chunkedOnly = iequals(valueText, "chunked");
    }
    if (name == http::field::expect && listHasToken(valueText, "100-continue")) state_.expectsContinue = true;
    state_.fields.emplace_back(state_.slice(nameText), state_.valueSlice(value));
}

void RequestReader::Parser::on_header_impl(beast::error_code&) { state_.headDone = true; }

std::size_t RequestReader::Parser::on_body_impl(beast::string_view bytes, beast::error_code&) {
    state_.appendBody(bytes);
    return bytes.size();
}

void RequestReader::Parser::on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code&) {
    state_.chunkLeft = size;
}

std::size_t RequestReader::Parser::on_chunk_body_impl(std::uint64_t, beast::string_view bytes, beast::error_code&) {
    state_.chunkLeft -= std::min<std::uint64_t>(state_.chunkLeft, bytes.size());
    state_.appendBody(bytes);
    return bytes.size();
}

void RequestReader::State::appendBody(beast::string_view bytes) {
    bodySize += bytes.size();
    if (!bodyCopied && bodyView.empty()) {
        bodyView = {bytes.data(), bytes.size()};
        return;
    }
    if (!bodyCopied) {
        body.assign(bodyView);
        bodyView = {};
        bodyCopied = true;
    }
    body.append(bytes.data(), bytes.size());
}

void RequestReader::State::moveOutOfBuffer() {
    // The caller reads on, and its buffer may move: the head and any body bytes so far are
    // copied out of it, once.
    if (base != headCopy.data()) {
        headCopy.assign(base, headSize);
        base = headCopy.data();
        baseSize = headSize;
    }
    if (!bodyCopied) {
        // A declared length is at most the body limit, or the parser has refused it already.
        if (const auto length = parser->content_length()) body.reserve(static_cast<std::size_t>(*length));
        body.assign(bodyView);
        bodyView = {};
        bodyCopied = true;
    }
}

ReadStep RequestReader::State::complete(std::size_t consumed) {
    request.method = text(method);
    request.headers.clear();
    for (const auto& [name, value] : fields) request.headers.emplace_back(text(name), text(value));
    request.body = bodyCopied ? std::string_view(body) : bodyView;
    const std::string_view targetText = text(target);
    if (targetText == "*") {
        request.rawPath = request.path = targetText;
        request.query = {};
    } else if (const auto origin = originForm(targetText, absoluteTarget)) {
        std::ignore = setTarget(request, *origin, decodedPath);  // checked with the head
    }
    awaitingBody = false;
    return {consumed, ReadProgress::messageComplete, {}};
}

ReadStep RequestReader::State::putHead(std::string_view buffered) {
    base = buffered.data();
    baseSize = buffered.size();
    beast::error_code ec;
    const std::size_t n =
        parser->put(boost::asio::const_buffer(buffered.data() + parsed, buffered.size() - parsed), ec);
    parsed += n;
    if (ec == http::error::need_more) {
        if (buffered.size() >= limits.head) return refuse({431, {}});
        return {0, ReadProgress::needMore, {}};
    }
    if (ec) return refuse(refusalFor(ec));
    if (!headDone) return {0, ReadProgress::needMore, {}};

    headSize = parsed;
    RequestHead head;
    head.target = text(target);
    head.version = version;
    head.isOptions = verb == http::verb::options;
    head.hosts = hosts;
    head.transferEncodings = transferEncodings;
    head.chunkedOnly = chunkedOnly;
    if (const auto refusal = checkHead(head)) return refuse(*refusal);
    // HTTP/1.0 has no transfer codings: a request that names one has faulty framing, so the
    // connection ends after its answer, whatever the client asked for.
    keepAlive = parser->keep_alive() && !(version < 11 && transferEncodings > 0);
    if (version < 11) expectsContinue = false;
    if (parser->is_done()) return complete(headSize);
    awaitingBody = true;
    return putBody(buffered.substr(headSize), headSize);
}

ReadStep RequestReader::State::putBody(std::string_view bytes, std::size_t alreadyConsumed) {
    std::size_t taken = 0;
    while (!parser->is_done()) {
        const std::string_view rest = bytes.substr(taken);
        const bool atChunkLine = parser->chunked() && chunkLeft == 0;
        // Beast 1.81 asserts that a last chunk it has begun to read is seen again with at least
        // five bytes: handed "0\r\n" alone and then "0\r\n\r", the assertion fails (the parse
        // itself would go on correctly). So a body's first chunk-size line is held back while
        // it is no more than "0\r\n"; the next put then holds four bytes or more.
        if (rest.empty() || (atChunkLine && kLastChunkLine.starts_with(rest))) break;
        const std::uint64_t bodyBefore = bodySize;
        beast::error_code ec;
        const std::size_t n = parser->put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
        taken += n;
        framing += n - static_cast<std::size_t>(bodySize - bodyBefore);
        if (headSize + framing > limits.head) return refuse({400, {}});
        if (ec == http::error::need_more) {
            // A chunk-size line or trailer that does not end within the head limit.
            if (rest.size() - n + headSize + framing >= limits.head) return refuse({400, {}});
            break;
        }
        if (ec) return refuse(refusalFor(ec));
        if (n == 0) break;
    }
    if (parser->is_done()) return complete(alreadyConsumed + taken);
    moveOutOfBuffer();
    return {alreadyConsumed + taken, ReadProgress::needMore, {}};
}

RequestReader::RequestReader(ReaderLimits limits) : state_(std::make_unique<State>(limits)) { startMessage(); }

RequestReader::~RequestReader() = default;

void RequestReader::startMessage() {
    State& state = *state_;
    state.parser.reset();
    state.parser.emplace(state);  // a parser serves one message only
    static_cast<MessageState&>(state) = MessageState{};
    if (state.fields.capacity() > kIdleFieldCapacity) decltype(state.fields)().swap(state.fields);
    if (state.request.headers.capacity() > kIdleFieldCapacity)
        decltype(state.request.headers)().swap(state.request.headers);
    state.headCopy.clear();
    state.unfoldedValues.clear();
    state.fields.clear();
    state.body.clear();
    state.request.headers.clear();
}

ReadStep RequestReader::put(std::string_view buffered) {
    State& state = *state_;
    if (state.refused) return {0, ReadProgress::refused, {400, {}}};
    if (state.parser->is_done()) return {0, ReadProgress::messageComplete, {}};
    if (buffered.empty()) return {0, ReadProgress::needMore, {}};
    std::size_t skipped = 0;
    if (!state.begun) {
        while (buffered.starts_with("\r\n")) {
            if (++state.emptyLines > kMaxEmptyLines) return state.refuse({400, {}});
            buffered.remove_prefix(2);
            skipped += 2;
        }
        // A lone CR may begin one more empty line: held until its next byte.
        if (buffered.empty() || buffered == "\r") return {skipped, ReadProgress::needMore, {}};
    }
    state.begun = true;
    if (state.awaitingBody) return state.putBody(buffered, 0);
    ReadStep step = state.putHead(buffered);
    step.consumed += skipped;
    return step;
}

void RequestReader::setPeer(const ClientAddress& peer, bool fromLoopback) noexcept {
    state_->request.peer = peer;
    state_->request.fromLoopback = fromLoopback;
}

bool RequestReader::begun() const noexcept { return state_->begun; }
bool RequestReader::awaitsBody() const noexcept { return state_->awaitingBody; }
const Request& RequestReader::request() const noexcept { return state_->request; }
unsigned RequestReader::version() const noexcept { return state_->version; }
bool RequestReader::isHead() const noexcept { return state_->verb == http::verb::head; }
bool RequestReader::isAsterisk() const noexcept {
    return state_->verb == http::verb::options && state_->text(state_->target) == "*";
}
bool RequestReader::keepAlive() const noexcept { return state_->keepAlive; }
bool RequestReader::expectsContinue() const noexcept { return state_->expectsContinue; }

ReadStep readRequests(std::string_view bytes, RequestReader& reader,
                      const std::function<void(const RequestReader&)>& serve) {
    std::size_t taken = 0;
    for (;;) {
        reader.startMessage();
        ReadStep step = reader.put(bytes.substr(taken));
        taken += step.consumed;
        if (step.progress != ReadProgress::messageComplete) {
            step.consumed = taken;
            return step;
        }
        serve(reader);
        if (taken == bytes.size()) {
            step.consumed = taken;
            return step;
        }
    }
}

}  // namespace lumara
