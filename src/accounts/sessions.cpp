// Login sessions: a random token per login, kept in memory and carried in the `session` cookie.
#include "accounts/sessions.h"

#include <sodium.h>

#include "accounts/cookies.h"
#include "accounts/password.h"

namespace lumara {

namespace {

constexpr std::string_view cookieName = "session";

// 128 bits from libsodium's CSPRNG as 32 lower-case hex digits.
std::optional<std::string> newToken() {
    if (!sodiumReady()) return std::nullopt;
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return std::string(hex, sizeof bytes * 2);
}

}  // namespace

bool startSession(Sessions& s, Response& response, const Request& request, std::string_view username) {
    auto token = newToken();
    if (!token) return false;
    const auto oldToken = requestCookie(request, cookieName);
    std::string cookie = std::string(cookieName) + "=" + *token + "; Path=/; HttpOnly; SameSite=Lax";
    std::string owner(username);
    {
        std::lock_guard lock(s.sessionsMux);
        // The browser's previous login ends here: its old cookie must not stay valid.
        if (oldToken)
            if (const auto it = s.sessions.find(*oldToken); it != s.sessions.end()) s.sessions.erase(it);
        s.sessions.insert_or_assign(std::move(*token), std::move(owner));
    }
    response.add("Set-Cookie", std::move(cookie));
    return true;
}

std::optional<std::string> sessionUser(Sessions& s, const Request& request) {
    const auto token = requestCookie(request, cookieName);
    if (!token) return std::nullopt;
    std::lock_guard lock(s.sessionsMux);
    const auto it = s.sessions.find(*token);
    if (it == s.sessions.end()) return std::nullopt;
    return it->second;
}

bool carriesSessionCookie(const Request& request) { return requestCookie(request, cookieName).has_value(); }

void endSession(Sessions& s, Response& response, const Request& request) {
    if (const auto token = requestCookie(request, cookieName)) {
        std::lock_guard lock(s.sessionsMux);
        if (const auto it = s.sessions.find(*token); it != s.sessions.end()) s.sessions.erase(it);
    }
    response.add("Set-Cookie", std::string(cookieName) + "=; Path=/; Max-Age=0; HttpOnly");
}

}  // namespace lumara
