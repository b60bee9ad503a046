// Telling a form post sent from another site (login CSRF) from one sent by the bank's own pages.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "server/http/http_types.h"

namespace lumara {

/// What the cross-site test found for a form post, and what it compared.
struct FormOrigin {
    bool crossSite = false;
    /// The Sec-Fetch-Site value that refused the post; empty when the Origin decided.
    std::string_view fetchSite;
    /// The Origin refused, or, when Sec-Fetch-Site decided, the request's first Origin.
    std::string_view origin;
    /// The request's own host and port as compared (`requestHost`).
    std::string_view host;
};

/// The cross-site test. When the request carries Sec-Fetch-Site, that decides alone: "same-origin"
/// and "none" (the user typed the address) are the site's own, "same-site" (a sibling
/// sub-domain) and "cross-site" are foreign; other values count as absent. Otherwise every Origin
/// must name the request's own host and port (`requestHost`: the Host field, or the browser's
/// host as a reverse proxy on this machine forwards it), under the scheme http or https (the
/// server may sit behind a proxy that terminates TLS); a host without a port stands for the
/// default port of the Origin's scheme. "Origin: null", an Origin that does not parse, and an
/// Origin on a request without a host count as foreign. A request with neither header (curl,
/// older browsers) is not cross-site.
[[nodiscard]] FormOrigin checkFormOrigin(const Request& request);

/// The log line of a refused post, naming what was compared, each text quoted with escapes (a
/// client cannot start a line of its own): "Warning: cross-site form post refused: Origin %q,
/// Host %q", or, when Sec-Fetch-Site refused it, "Warning: cross-site form post refused:
/// Sec-Fetch-Site %q, Origin %q, Host %q".
std::string crossSiteRefusalLine(const FormOrigin& found);

/// The least time between two refusal lines: a flood of foreign posts cannot fill the log,
/// while a misconfigured proxy, which has every post refused, shows at once.
inline constexpr std::chrono::minutes kRefusalLogInterval{1};

/// A time kept in an atomic: steady-clock ticks, or kNeverLogged.
inline constexpr std::int64_t kNeverLogged = std::numeric_limits<std::int64_t>::min();

/// Whether a refusal line may be logged at `now`, when the last one was logged at `lastLogged`:
/// not within kRefusalLogInterval of it. When it may, `lastLogged` becomes `now`; of callers
/// that race for the same slot only one wins.
[[nodiscard]] bool claimRefusalLine(std::atomic<std::int64_t>& lastLogged, std::chrono::steady_clock::time_point now);

/// Whether the cross-site test refuses the form post (its page then answers 403 with the
/// refusal page, crossSiteRefusal in pages/handlers.cpp). Called before anything of the form is
/// read, hashed or changed. A refusal is logged (crossSiteRefusalLine), at most one line per
/// kRefusalLogInterval in the whole process.
[[nodiscard]] bool refusedAsCrossSite(const Request& request);

}  // namespace lumara
