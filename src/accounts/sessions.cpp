// Login sessions: a random token per login, kept in memory and carried in the `session` cookie;
// a session ends on logout, on a new login in the same browser, when idle too long or too old.
#include "accounts/sessions.h"

#include <sodium.h>

#include "accounts/cookies.h"
#include "accounts/password.h"

namespace lumara {

namespace {

constexpr std::string_view kCookieName = "session";

// 128 bits from libsodium's CSPRNG as 32 lower-case hex digits.
std::optional<std::string> newToken() {
    if (!sodiumReady()) return std::nullopt;
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return std::string(hex, sizeof bytes * 2);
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
    const auto oldToken = requestCookie(request, kCookieName);
    std::string cookie = std::string(kCookieName) + "=" + *token + "; Path=/; HttpOnly; SameSite=Lax";
    Session session{std::move(username), {}, {}};
    {
        std::lock_guard lock(s.sessionsMux);
        const auto now = s.clock();
        session.started = session.lastUsed = now;
        // The browser's previous login ends here: its old cookie must not stay valid.
        if (oldToken)
            if (const auto it = s.sessions.find(*oldToken); it != s.sessions.end()) s.sessions.erase(it);
        sweepSome(s, now);
        s.sessions.insert_or_assign(std::move(*token), std::move(session));
    }
    response.add("Set-Cookie", std::move(cookie));
    return true;
}

std::optional<std::string> sessionUser(Sessions& s, const Request& request) {
    const auto token = requestCookie(request, kCookieName);
    if (!token) return std::nullopt;
    std::lock_guard lock(s.sessionsMux);
    const auto it = s.sessions.find(*token);
    if (it == s.sessions.end()) return std::nullopt;
    const auto now = s.clock();
    if (sessionExpired(it->second, now)) {
        s.sessions.erase(it);
        return std::nullopt;
    }
    it->second.lastUsed = now;
    return *it->second.username;
}

bool carriesSessionCookie(const Request& request) { return requestCookie(request, kCookieName).has_value(); }

void endSession(Sessions& s, Response& response, const Request& request) {
    if (const auto token = requestCookie(request, kCookieName)) {
        std::lock_guard lock(s.sessionsMux);
        if (const auto it = s.sessions.find(*token); it != s.sessions.end()) s.sessions.erase(it);
    }
    response.addFixed("Set-Cookie", "session=; Path=/; Max-Age=0; HttpOnly");
}

}  // namespace lumara
