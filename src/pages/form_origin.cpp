// The cross-site test for form posts (Sec-Fetch-Site, and Origin compared with Host) and its refusal.
#include "pages/form_origin.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "server/responses.h"
#include "text.h"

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
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    authority.port = port;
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

constexpr std::string_view kCrossSiteRefused = "403 forbidden: cross-site form post\n";

}  // namespace

bool isCrossSiteRequest(const Request& request) {
    const std::string_view host = trimOws(request.header("Host"));
    return std::ranges::any_of(request.headers, [host](const auto& field) {
        const auto& [name, value] = field;
        if (iequals(name, "Sec-Fetch-Site")) return iequals(trimOws(value), "cross-site");
        return iequals(name, "Origin") && (host.empty() || !isOwnOrigin(trimOws(value), host));
    });
}

Response crossSiteRefusal() {
    Response response = plainText(403, kCrossSiteRefused);
    response.addFixed("Cache-Control", "no-store");
    return response;
}

}  // namespace lumara
