// Path cleaning and routing. Input: a method, then a request target, separated by a space.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_input.h"
#include "fuzz_routes.h"
#include "server/http/url.h"
#include "server/routing/router.h"
#include "server/routing/routing.h"

using namespace lumara;

namespace {

const Router& router() {
    static const Router kTable = fuzz::routerOf(
        {{"/static/", 201}, {"/login", 202, Runs::onPoolForPost}, {"/a%2fb/c", 203}, {"/deep/er/", 204}});
    return kTable;
}

void checkClean(std::string_view path) {
    const std::string cleaned = cleanPath(path);
    FUZZ_CHECK(!cleaned.empty() && cleaned.front() == '/');
    FUZZ_CHECK(isClean(cleaned));
    FUZZ_CHECK(cleanPath(cleaned) == cleaned);  // idempotent
    FUZZ_CHECK(isClean(path) == (cleaned == path));
    FUZZ_CHECK(cleaned.size() <= path.size() + 1);
}

// Dispatches `target`: the Location of a redirect, empty for any other answer, nothing when
// the target does not parse.
std::optional<std::string> dispatchOnce(std::string_view method, std::string_view target) {
    Request request;
    request.method = method;
    std::string storage;
    if (!setTarget(request, target, storage)) return std::nullopt;
    FUZZ_CHECK(request.rawPath.size() + (request.query.empty() ? 0 : request.query.size() + 1) <= target.size());
    const Routed routed = router().dispatch(request);
    if (std::holds_alternative<PoolJob>(routed)) {
        FUZZ_CHECK(method == "POST");
        return std::string();
    }
    const Response& d = std::get<Response>(routed);
    const int status = d.status;
    FUZZ_CHECK(status == 301 || status == 404 || (status >= 201 && status <= 204));
    if (status != 301) return std::string();
    std::string location(d.header("Location"));
    FUZZ_CHECK(!location.empty() && location.front() == '/');
    return location;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::string_view method = input.until(' ');
    const std::string_view target = input.rest();
    checkClean(target.substr(0, target.find('?')));

    // A request line cannot carry spaces or control bytes in its target.
    const bool sendable = std::none_of(target.begin(), target.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
    if (!sendable) return 0;
    const auto location = dispatchOnce(method, target);
    if (!location || location->empty()) return 0;
    // One redirect reaches a path the router takes as it is: never a chain, never a loop.
    const auto followed = dispatchOnce(method, *location);
    FUZZ_CHECK(followed.has_value());
    FUZZ_CHECK(followed->empty());
    return 0;
}
