// Login sessions: a random token per login, kept in memory and carried in the `session` cookie;
// a session ends on logout, on a new login in the same browser, when idle too long or too old.
#include "accounts/sessions.h"

#include <boost/container/small_vector.hpp>

#include "accounts/cookies.h"
#include "random.h"
#include "server/forwarded.h"

namespace lumara {

namespace {

constexpr std::string_view kCookieName = "session";

using SessionTokens = boost::container::small_vector<std::string_view, kMostSessionCookies>;

// The request's `session` cookies, in the order sent, at most kMostSessionCookies of them.
SessionTokens sessionTokens(const Request& request) {
    SessionTokens tokens;
    anyRequestCookie(request, kCookieName, [&tokens](std::string_view token) {
        tokens.push_back(token);
        return tokens.size() == kMostSessionCookies;
    });
    return tokens;
}

// Ends every session the request names. The caller holds sessionsMux.
void endSessionsOf(Sessions& s, const SessionTokens& tokens) {
    for (const std::string_view token : tokens)
        if (const auto it = s.sessions.find(token); it != s.sessions.end()) s.sessions.erase(it);
}

// 128 bits from libsodium's CSPRNG as 32 lower-case hex digits.
std::optional<std::string> newToken() {
    if (!sodiumReady()) return std::nullopt;
    return randomHex(16);
}

// Removes the expired sessions of the next few buckets. The caller holds sessionsMux. An erase
// leaves the bucket count as it is; a rehash between two calls only moves the cursor's meaning,
// and an entry it skips is met on a later round.
void sweepSome(Sessions& s, std::chrono::steady_clock::time_point now) {
    auto& table = s.sessions;
    const std::size_t buckets = table.bucket_count();
    for (std::size_t i = 0; i < kSweepBucketsPerLogin; ++i) {
        const std::size_t bucket = s.sweepCursor++ % buckets;
        // A bucket's iterators do not survive an erase in it, so its scan starts again after one.
        for (auto it = table.begin(bucket); it != table.end(bucket);) {
            if (!sessionExpired(it->second, now)) {
                ++it;
                continue;
            }
            table.erase(table.find(it->first));
            it = table.begin(bucket);
        }
    }
    s.sweepCursor %= buckets;
}

}  // namespace

bool sessionExpired(const Session& session, std::chrono::steady_clock::time_point now) noexcept {
    return now - session.lastUsed >= kSessionIdleLimit || now - session.started >= kSessionLifetime;
}

bool startSession(Sessions& s, Response& response, const Request& request,
                  std::shared_ptr<const std::string> username) {
    auto token = newToken();
    if (!token) return false;
    const SessionTokens oldTokens = sessionTokens(request);
    std::string cookie = std::string(kCookieName) + "=" + *token + "; Path=/; HttpOnly; SameSite=Lax";
    // Sent back only over https, when a proxy on this machine says the browser came that way.
    if (viaHTTPS(request)) cookie += "; Secure";
    Session session{std::move(username), {}, {}};
    {
        std::lock_guard lock(s.sessionsMux);
        const auto now = s.clock();
        session.started = session.lastUsed = now;
        // The browser's previous logins end here: no old cookie of it may stay valid.
        endSessionsOf(s, oldTokens);
        sweepSome(s, now);
        s.sessions.insert_or_assign(std::move(*token), std::move(session));
    }
    response.add("Set-Cookie", std::move(cookie));
    return true;
}

std::optional<std::string> sessionUser(Sessions& s, const Request& request) {
    const SessionTokens tokens = sessionTokens(request);
    if (tokens.empty()) return std::nullopt;
    std::lock_guard lock(s.sessionsMux);
    const auto now = s.clock();
    // The first cookie that names a live session counts: another one of the same name, set for
    // a narrower path by another service on this host, comes first and must not lock out the
    // browser's own.
    for (const std::string_view token : tokens) {
        const auto it = s.sessions.find(token);
        if (it == s.sessions.end()) continue;
        if (sessionExpired(it->second, now)) {
            s.sessions.erase(it);
            continue;
        }
        it->second.lastUsed = now;
        return *it->second.username;
    }
    return std::nullopt;
}

bool carriesSessionCookie(const Request& request) { return requestCookie(request, kCookieName).has_value(); }

void endSession(Sessions& s, Response& response, const Request& request) {
    const SessionTokens tokens = sessionTokens(request);
    if (!tokens.empty()) {
        std::lock_guard lock(s.sessionsMux);
        endSessionsOf(s, tokens);
    }
    constexpr FixedText kEnded = "session=; Path=/; Max-Age=0; HttpOnly";
    constexpr FixedText kEndedSecure = "session=; Path=/; Max-Age=0; HttpOnly; Secure";
    response.addFixed("Set-Cookie", viaHTTPS(request) ? kEndedSecure : kEnded);
}

}  // namespace lumara
