// Telling a form post sent from another site (login CSRF) from one sent by the bank's own pages.
#pragma once

#include <string_view>

#include "server/http_types.h"

namespace lumara {

/// Whether `request` was sent from another site: it carries "Sec-Fetch-Site: cross-site", or an
/// Origin that is not the request's own origin. The own origin is the host and port of the Host
/// header, under the scheme http or https (the server may sit behind a proxy that terminates
/// TLS); a Host without a port stands for the default port of the Origin's scheme. "Origin:
/// null", an Origin that does not parse, and an Origin on a request without Host count as
/// foreign. A request with neither header (curl, older browsers) is not cross-site.
[[nodiscard]] bool isCrossSiteRequest(const Request& request);

/// The answer to a cross-site form post: 403 with a short plain text, not to be stored. It is
/// given before anything of the form is read, hashed or changed.
Response crossSiteRefusal();

}  // namespace lumara
