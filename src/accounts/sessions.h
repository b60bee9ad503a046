// Login sessions: random tokens carried in the `session` cookie, mapped to usernames.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/http_types.h"
#include "text.h"

namespace lumara {

struct Sessions {
    std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> sessions;  ///< token -> username
    std::mutex sessionsMux;  ///< guards sessions; never held together with usersMux
};

/// Ends the session of the request's `session` cookie if it has one, makes a new 128-bit token
/// for `username` and sets the cookie on `response` (Path=/; HttpOnly; SameSite=Lax; no
/// expiry). False, with nothing changed on the response, if the random source failed.
[[nodiscard]] bool startSession(Sessions& s, Response& response, const Request& request, std::string_view username);

/// The username of the request's first `session` cookie, or nothing.
[[nodiscard]] std::optional<std::string> sessionUser(Sessions& s, const Request& request);

/// Whether the request carries a `session` cookie, live or not: a browser that has logged in.
bool carriesSessionCookie(const Request& request);

/// Removes the request's session if any and tells the browser to drop the cookie.
void endSession(Sessions& s, Response& response, const Request& request);

}  // namespace lumara
