// Login sessions: random tokens carried in the `session` cookie, mapped to usernames, each with
// an idle and an absolute lifetime.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/http_types.h"
#include "text.h"

namespace lumara {

/// Monotonic clock reader, injectable for tests.
using MonotonicClock = std::chrono::steady_clock::time_point (*)();

/// A session unused for this long is over.
inline constexpr std::chrono::minutes kSessionIdleLimit{30};
/// A session is over this long after its login, however busy it is.
inline constexpr std::chrono::hours kSessionLifetime{12};
/// Buckets of the table that each new session inspects for expired entries, so that the
/// sweep keeps ahead of the logins (at most one entry per bucket on average) with bounded work
/// per login.
inline constexpr std::size_t kSweepBucketsPerLogin = 4;

/// The `session` cookies of a request that are looked up, the first ones sent. A browser sends
/// one per path and domain that set one: a few at most. A request stuffed with made-up ones
/// cannot hold the table's lock for long.
inline constexpr std::size_t kMostSessionCookies = 8;

struct Session {
    /// The account's own username, shared with its record rather than copied: a name may be
    /// tens of kilobytes, and one account may log in again and again.
    std::shared_ptr<const std::string> username;
    std::chrono::steady_clock::time_point started;   ///< the login
    std::chrono::steady_clock::time_point lastUsed;  ///< the login or the latest request that resolved it
};

struct Sessions {
    std::unordered_map<std::string, Session, StringHash, std::equal_to<>> sessions;  ///< token -> session
    std::mutex sessionsMux;       ///< guards sessions and sweepCursor; never held together with usersMux
    std::size_t sweepCursor = 0;  ///< the next bucket the sweep inspects
    MonotonicClock clock = &std::chrono::steady_clock::now;
};

/// Whether `session` is over at `now`: idle for kSessionIdleLimit or older than kSessionLifetime.
[[nodiscard]] bool sessionExpired(const Session& session, std::chrono::steady_clock::time_point now) noexcept;

/// Ends every session the request's `session` cookies name, makes a new 128-bit token for
/// `username` and sets the cookie on `response` (Path=/; HttpOnly; SameSite=Lax; no expiry;
/// Secure when the browser came over https, `viaHTTPS`). Also removes expired sessions from a
/// few buckets of the table. False, with nothing changed on the response, if the random source
/// failed. `username` is kept as it is shared (the account record's own, see `sessionName`).
[[nodiscard]] bool startSession(Sessions& s, Response& response, const Request& request,
                                std::shared_ptr<const std::string> username);

/// The username of the first of the request's `session` cookies that names a live session, or
/// nothing when none does (an expired one met is removed). The session found counts as used.
[[nodiscard]] std::optional<std::string> sessionUser(Sessions& s, const Request& request);

/// Whether the request carries a `session` cookie, live or not: a browser that has logged in.
bool carriesSessionCookie(const Request& request);

/// Ends every session the request's `session` cookies name, and tells the browser to drop the
/// cookie (with Secure when the browser came over https, as the cookie was set).
void endSession(Sessions& s, Response& response, const Request& request);

}  // namespace lumara
