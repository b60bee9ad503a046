// The cross-site test for form posts (Sec-Fetch-Site, or Origin compared with the own host), its
// refusal and the refusal's log line.
#include "pages/form_origin.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "clients/forwarded.h"

namespace lumara {

namespace {

/// A host and port as they stand in Host or after an Origin's "scheme://": a name, an IPv4
/// address or a bracketed IPv6 address, then optionally ':' and a decimal port.
struct Authority {
    std::string_view host;
    std::optional<std::uint16_t> port;  ///< none when absent or empty ("h:")
};

std::optional<Authority> parseAuthority(std::string_view text) {
    std::size_t hostEnd = 0;
    if (text.starts_with('[')) {
        hostEnd = text.find(']');
        if (hostEnd == std::string_view::npos) return std::nullopt;
        ++hostEnd;
    } else {
        hostEnd = std::min(text.find(':'), text.size());
    }
    Authority authority{text.substr(0, hostEnd), std::nullopt};
    if (authority.host.empty()) return std::nullopt;
    for (const char c : authority.host) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\')
            return std::nullopt;
    }
    const std::string_view rest = text.substr(hostEnd);
    if (rest.empty()) return authority;
    if (rest.front() != ':') return std::nullopt;
    const std::string_view digits = rest.substr(1);
    if (digits.empty()) return authority;
    const std::optional<std::uint64_t> port = parseDecimal(digits, 65535);
    if (!port) return std::nullopt;
    authority.port = static_cast<std::uint16_t>(*port);
    return authority;
}

/// Whether `origin` (an Origin header's value) is the origin of a request to `host`.
bool isOwnOrigin(std::string_view origin, std::string_view host) {
    constexpr std::string_view kSeparator = "://";
    const std::size_t separator = origin.find(kSeparator);
    if (separator == std::string_view::npos) return false;
    const std::string_view scheme = origin.substr(0, separator);
    std::uint16_t defaultPort = 0;
    if (iequals(scheme, "http")) defaultPort = 80;
    else if (iequals(scheme, "https")) defaultPort = 443;
    else return false;

    const auto from = parseAuthority(origin.substr(separator + kSeparator.size()));
    const auto own = parseAuthority(host);
    if (!from || !own || !iequals(from->host, own->host)) return false;
    return from->port.value_or(defaultPort) == own->port.value_or(defaultPort);
}

/// What one Sec-Fetch-Site value says of a post's sender.
enum class FetchSite { own, foreign, unknown };

FetchSite fetchSiteOf(std::string_view value) {
    value = trimOws(value);
    if (iequals(value, "same-origin") || iequals(value, "none")) return FetchSite::own;
    if (iequals(value, "same-site") || iequals(value, "cross-site")) return FetchSite::foreign;
    return FetchSite::unknown;
}

}  // namespace

FormOrigin checkFormOrigin(const Request& request) {
    FormOrigin found;
    found.host = requestHost(request);
    bool fetchMetadata = false;
    bool firstOrigin = true;
    for (const auto& [name, value] : request.headers) {
        if (iequals(name, "Origin") && firstOrigin) {
            found.origin = trimOws(value);
            firstOrigin = false;
        }
        if (!iequals(name, "Sec-Fetch-Site")) continue;
        const FetchSite site = fetchSiteOf(value);
        fetchMetadata = fetchMetadata || site != FetchSite::unknown;
        if (site == FetchSite::foreign && !found.crossSite) {
            found.crossSite = true;
            found.fetchSite = trimOws(value);
        }
    }
    if (fetchMetadata) return found;

    for (const auto& [name, value] : request.headers) {
        if (!iequals(name, "Origin")) continue;
        const std::string_view origin = trimOws(value);
        if (found.host.empty() || !isOwnOrigin(origin, found.host)) {
            found.crossSite = true;
            found.origin = origin;
            break;
        }
    }
    return found;
}

std::string crossSiteRefusalLine(const FormOrigin& found) {
    std::string line = "Warning: cross-site form post refused: ";
    if (!found.fetchSite.empty()) line.append("Sec-Fetch-Site ").append(quoted(found.fetchSite)).append(", ");
    line.append("Origin ").append(quoted(found.origin)).append(", Host ").append(quoted(found.host));
    return line;
}

bool claimRefusalLine(std::atomic<std::int64_t>& lastLogged, std::chrono::steady_clock::time_point now) {
    const std::int64_t ticks = now.time_since_epoch().count();
    std::int64_t last = lastLogged.load(std::memory_order_relaxed);
    constexpr std::int64_t kInterval =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(kRefusalLogInterval).count();
    if (last != kNeverLogged && ticks - last < kInterval) return false;
    return lastLogged.compare_exchange_strong(last, ticks, std::memory_order_relaxed);
}

bool refusedAsCrossSite(const Request& request) {
    const FormOrigin found = checkFormOrigin(request);
    if (!found.crossSite) return false;
    // One for the whole process: the limit is on what reaches the log, whichever page is posted to.
    static std::atomic<std::int64_t> lastLogged{kNeverLogged};
    if (claimRefusalLine(lastLogged, std::chrono::steady_clock::now())) logLine(crossSiteRefusalLine(found));
    return true;
}

}  // namespace lumara
