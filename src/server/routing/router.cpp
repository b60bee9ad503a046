// The router: matches cleaned paths segment by segment against the registered patterns and
// answers unclean paths and bare subtree roots with permanent redirects.
#include "server/routing/router.h"

#include <algorithm>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "server/http/responses.h"
#include "server/http/url.h"

namespace lumara {

namespace {

// Calls `visit(segment)` for each segment of a path that begins with "/": the text between
// slashes, and a last "" when the path ends in "/" ("/" itself is one "" segment).
template <typename Visit>
void forEachSegment(std::string_view path, Visit&& visit) {
    std::size_t start = 1;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            visit(path.substr(start));
            return;
        }
        visit(path.substr(start, slash - start));
        start = slash + 1;
    }
}

// The path's segments as the patterns are compared with them: each one percent-decoded on its
// own, so an escaped slash stays inside its segment. Views point into the path, or into
// `decoded` for a path with escapes. Segments from `firstInvalid` on are not to be compared
// with anything: one of them failed to decode.
struct PathSegments {
    boost::container::small_vector<std::string_view, 16> items;
    std::string decoded;
    std::size_t firstInvalid = std::string_view::npos;

    explicit PathSegments(std::string_view path) {
        const bool escaped = path.find('%') != std::string_view::npos;
        // Decoding never lengthens a segment, so with this capacity `decoded` never moves and
        // the views into it stay valid.
        if (escaped) decoded.reserve(path.size());
        forEachSegment(path, [&](std::string_view segment) {
            if (!escaped || segment.find('%') == std::string_view::npos) {
                items.push_back(segment);
                return;
            }
            auto text = percentDecode(segment, PlusSign::literal);
            if (!text) {
                firstInvalid = std::min(firstInvalid, items.size());
                items.push_back(segment);
                return;
            }
            const std::size_t offset = decoded.size();
            decoded += *text;
            items.push_back(std::string_view(decoded).substr(offset, text->size()));
        });
    }

    // Whether the first `count` segments equal `literal` and none of them failed to decode.
    bool startsWith(const std::vector<std::string>& literal, std::size_t count) const {
        if (count > items.size() || count > firstInvalid) return false;
        return std::equal(literal.begin(), literal.begin() + static_cast<std::ptrdiff_t>(count), items.begin());
    }
};

// A subtree pattern's last segment is the "" after its trailing slash; what stands there in a
// path is not compared.
std::size_t literalCount(const std::vector<std::string>& segments, bool subtree) {
    return subtree ? segments.size() - 1 : segments.size();
}

// Patterns sort most specific first, so the first match is the longest: deeper patterns first,
// and at equal depth an exact pattern before the subtree ("/a/b/c" before "/a/b/").
int rank(std::size_t segmentCount, bool subtree) { return static_cast<int>(segmentCount) * 2 + (subtree ? 0 : 1); }

// A permanent redirect to `path` and `suffix`, the request's query kept. It carries the page
// headers; a request with cookies may be a logged-in one, so its answer is not stored.
Response permanentRedirect(const Request& request, std::string_view path, std::string_view suffix) {
    const std::string_view mark = request.query.empty() ? std::string_view{} : "?";
    Response response = redirect(request, {path, suffix, mark, request.query}, 301);
    addPageHeaders(response, request.header("Cookie").empty() ? Caching::allowed : Caching::noStore);
    return response;
}

}  // namespace

Result<void> Router::handle(std::string pattern, Handler handler, Runs runs, Handler whenBusy) {
    if (pattern.empty() || pattern.front() != '/') return Failure{"route pattern must begin with \"/\": " + pattern};
    Route route;
    route.subtree = pattern.back() == '/';
    route.handler = std::move(handler);
    route.runs = runs;
    route.whenBusy = std::move(whenBusy);
    bool decodes = true;
    forEachSegment(pattern, [&](std::string_view segment) {
        auto text = percentDecode(segment, PlusSign::literal);
        decodes = decodes && text.has_value();
        route.segments.push_back(text ? std::move(*text) : std::string());
    });
    if (!decodes) return Failure{"route pattern holds a malformed escape: " + pattern};
    const auto sameMatch = [&](const Route& other) {
        return other.subtree == route.subtree && other.segments == route.segments;
    };
    if (std::any_of(routes_.begin(), routes_.end(), sameMatch))
        return Failure{"route pattern registered twice: " + pattern};

    const int routeRank = rank(route.segments.size(), route.subtree);
    const auto after = std::find_if(routes_.begin(), routes_.end(), [&](const Route& other) {
        return rank(other.segments.size(), other.subtree) < routeRank;
    });
    routes_.insert(after, std::move(route));
    return {};
}

Routed Router::dispatch(const Request& request) const {
    std::string cleanedCopy;
    std::string_view cleaned = request.rawPath;
    if (!isClean(cleaned)) {
        cleanedCopy = cleanPath(cleaned);
        cleaned = cleanedCopy;
    }
    const PathSegments segments(cleaned);

    const Route* match = nullptr;
    for (const Route& route : routes_) {
        const std::size_t literals = literalCount(route.segments, route.subtree);
        const bool fits = route.subtree ? segments.items.size() > literals : segments.items.size() == literals;
        if (fits && segments.startsWith(route.segments, literals)) {
            match = &route;
            break;
        }
    }

    // A subtree root asked for without its slash ("/static") goes to the root, even when a
    // shorter pattern ("/") would take the path as it stands.
    const bool exact =
        match && (!match->subtree || (cleaned.back() == '/' && segments.items.size() == match->segments.size()));
    if (!exact && cleaned.back() != '/') {
        const bool isSubtreeRoot = std::any_of(routes_.begin(), routes_.end(), [&](const Route& route) {
            return route.subtree && route.segments.size() == segments.items.size() + 1 &&
                   segments.startsWith(route.segments, segments.items.size());
        });
        if (isSubtreeRoot) return permanentRedirect(request, cleaned, "/");
    }
    if (cleaned != request.rawPath) return permanentRedirect(request, cleaned, {});

    if (!match) return notFound();
    if (runsOnPool(match->runs, request)) return PoolJob{&match->handler, match->whenBusy ? &match->whenBusy : nullptr};
    return match->handler(request);
}

}  // namespace lumara
