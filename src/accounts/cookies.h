// Reading cookies from request headers. The header content is untrusted: malformed pairs are
// skipped, never trusted.
#pragma once

#include <optional>
#include <string_view>

#include "server/http_types.h"

namespace lumara {

/// The value of the first cookie named `name` in one Cookie header value, or nothing.
std::optional<std::string_view> findCookie(std::string_view cookieHeader, std::string_view name);

/// The value of the first cookie named `name` across all the request's Cookie headers.
std::optional<std::string_view> requestCookie(const Request& request, std::string_view name);

}  // namespace lumara
