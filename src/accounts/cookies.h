// Reading cookies from request headers. The header content is untrusted: malformed pairs are
// skipped, never trusted.
#pragma once

#include <optional>
#include <string_view>

#include "base/text.h"
#include "server/http/http_types.h"

namespace lumara {

/// The value of the next cookie named `name` in `cookieHeader` (one Cookie header value, or
/// what is left of it), which is moved past that cookie; nothing, with `cookieHeader` empty,
/// when there is none.
[[nodiscard]] std::optional<std::string_view> nextCookie(std::string_view& cookieHeader, std::string_view name);

/// The value of the first cookie named `name` in one Cookie header value, or nothing.
[[nodiscard]] std::optional<std::string_view> findCookie(std::string_view cookieHeader, std::string_view name);

/// Calls `visit` with the value of each cookie named `name` across all the request's Cookie
/// headers, in the order sent, until it returns true; whether it did. A browser sends several
/// of one name when several paths or domains set one.
template <typename Visit>
bool anyRequestCookie(const Request& request, std::string_view name, Visit&& visit) {
    for (const auto& [fieldName, value] : request.headers) {
        if (!iequals(fieldName, "Cookie")) continue;
        std::string_view rest = value;
        while (const auto found = nextCookie(rest, name))
            if (visit(*found)) return true;
    }
    return false;
}

/// The value of the first cookie named `name` across all the request's Cookie headers.
[[nodiscard]] std::optional<std::string_view> requestCookie(const Request& request, std::string_view name);

}  // namespace lumara
