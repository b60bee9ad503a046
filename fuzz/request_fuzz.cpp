// Raw bytes through the request reader into the router. Input: one byte choosing the size of
// the pieces the bytes arrive in, then the bytes a client sends on one connection.
//
// The requests read from the bytes all at once must be exactly those read from the same bytes
// arriving piece by piece, as a connection receives them: the same requests in the same order.
// Every request is routed.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_routes.h"
#include "server/http/http_types.h"
#include "server/http/request_reader.h"
#include "server/routing/router.h"
#include "server/routing/routing.h"

using namespace lumara;

namespace {

const Router& router() {
    static const Router kTable =
        fuzz::routerOf({{"/static/", 201}, {"/", 202}, {"/login", 203, Runs::onPoolForPost}, {"/dashboard", 204}});
    return kTable;
}

/// What a request comes to: enough to tell two readings of it apart.
struct Seen {
    std::string method, rawPath, path, query, body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool keepAlive = false;
    friend bool operator==(const Seen&, const Seen&) = default;
};

Seen see(const RequestReader& reader) {
    const Request& request = reader.request();
    Seen seen{std::string(request.method), std::string(request.rawPath), std::string(request.path),
              std::string(request.query),  std::string(request.body),    {},
              reader.keepAlive()};
    for (const auto& [name, value] : request.headers) seen.headers.emplace_back(name, value);

    FUZZ_CHECK(!request.method.empty());
    FUZZ_CHECK(request.body.size() <= kBodyLimit);
    if (!reader.isAsterisk()) {
        const Routed routed = router().dispatch(request);
        if (const Response* response = std::get_if<Response>(&routed)) {
            const int status = response->status;
            FUZZ_CHECK(status == 301 || status == 404 || (status >= 201 && status <= 204));
        } else {
            FUZZ_CHECK(request.method == "POST");
        }
    }
    return seen;
}

struct Reading {
    std::vector<Seen> requests;
    ReadProgress last = ReadProgress::needMore;
    Refusal refusal;
};

Reading readWhole(std::string_view bytes) {
    Reading reading;
    RequestReader reader;
    const ReadStep step =
        readRequests(bytes, reader, [&](const RequestReader& r) { reading.requests.push_back(see(r)); });
    FUZZ_CHECK(step.consumed <= bytes.size());
    reading.last = step.progress;
    reading.refusal = step.refusal;
    return reading;
}

/// The connection's way: a buffer that grows as pieces arrive, from which the reader's consumed
/// bytes are dropped.
Reading readInPieces(std::string_view bytes, std::size_t piece) {
    Reading reading;
    RequestReader reader;
    std::string buffer;
    std::size_t arrived = 0;
    const auto receive = [&] {
        if (arrived == bytes.size()) return false;
        const std::size_t n = std::min(piece, bytes.size() - arrived);
        buffer.append(bytes.substr(arrived, n));
        arrived += n;
        return true;
    };
    for (;;) {
        reader.startMessage();
        ReadStep step;
        for (;;) {
            step = reader.put(buffer);
            if (step.progress != ReadProgress::needMore) break;
            FUZZ_CHECK(step.consumed <= buffer.size());
            buffer.erase(0, step.consumed);
            if (!receive()) {
                reading.last = ReadProgress::needMore;
                return reading;
            }
        }
        if (step.progress == ReadProgress::refused) {
            reading.last = ReadProgress::refused;
            reading.refusal = step.refusal;
            return reading;
        }
        reading.requests.push_back(see(reader));
        FUZZ_CHECK(step.consumed <= buffer.size());
        buffer.erase(0, step.consumed);
        if (buffer.empty() && !receive()) {
            reading.last = ReadProgress::messageComplete;
            return reading;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::size_t piece = 1 + input.byte() % 97;
    const std::string_view bytes = input.rest();

    const Reading whole = readWhole(bytes);
    const Reading pieces = readInPieces(bytes, piece);
    FUZZ_CHECK(whole.requests == pieces.requests);
    // A malformed message may be judged at once or only once more of it has arrived (the parser
    // reads a head or a chunk line whole), so where the two readings end may differ, and a
    // message with several faults may be refused for a different one of them. Either way no
    // request is served beyond those above.
    for (const Reading* reading : {&whole, &pieces})
        if (reading->last == ReadProgress::refused) FUZZ_CHECK(reading->refusal.status >= 400);
    return 0;
}
