// Login sessions: a random token per login, kept in memory and carried in the `session` cookie;
// a session ends on logout, on a new login in the same browser, when idle too long or too old,
// or when its account or the table as a whole has no room for a newer one.
#include "accounts/sessions.h"

#include <algorithm>

#include <boost/container/small_vector.hpp>

#include "accounts/cookies.h"
#include "base/random.h"

namespace lumara {

namespace {

constexpr std::string_view kCookieName = "session";

// A browser sends one `session` cookie per path and domain that set one: a few at most. A
// request stuffed with token-shaped ones names fewer than 1,600 in the 64 KiB a head may
// take, each one lookup under the lock: some 0.2 ms for such a head against a full table.
using SessionTokens = boost::container::small_vector<SessionToken, 4>;
using SessionTable = decltype(Sessions::sessions);

// The request's `session` cookies that can be tokens, in the order sent; the others can name
// no session.
SessionTokens sessionTokens(const Request& request) {
    SessionTokens tokens;
    anyRequestCookie(request, kCookieName, [&tokens](std::string_view value) {
        if (const auto token = parseSessionToken(value)) tokens.push_back(*token);
        return false;
    });
    return tokens;
}

// Moves `account` in the count index from `before` sessions to the number it holds now; an
// account that holds none leaves it. The caller holds sessionsMux.
void recount(Sessions& s, SessionAccount& account, std::size_t before) {
    const std::size_t now = account.sessions.size();
    if (before == 0) {
        s.bySessionCount.emplace(now, &account);
        return;
    }
    auto node = s.bySessionCount.extract({before, &account});
    if (now == 0) return;
    node.value().first = now;
    s.bySessionCount.insert(std::move(node));
}

// Ends the session at `it`, whichever way it ends: it leaves its account's list and the table,
// and the account, when it holds no other, leaves the accounts and the count index. The
// caller holds sessionsMux.
void endOne(Sessions& s, SessionTable::iterator it) {
    SessionAccount& account = *it->second.account;
    std::vector<SessionEntry*>& list = account.sessions;
    const std::size_t before = list.size();
    *std::find(list.begin(), list.end(), &*it) = list.back();
    list.pop_back();
    recount(s, account, before);
    if (list.empty()) s.accounts.erase(s.accounts.find(std::string_view(*account.username)));
    s.sessions.erase(it);
}

// Ends the session `token` names, if any. The caller holds sessionsMux.
void endIfPresent(Sessions& s, const SessionToken& token) {
    if (const auto it = s.sessions.find(token); it != s.sessions.end()) endOne(s, it);
}

// Ends the least recently used session of `account`, which holds at least one. The caller
// holds sessionsMux.
void endLeastRecentlyUsed(Sessions& s, const SessionAccount& account) {
    const SessionEntry* oldest = *std::min_element(account.sessions.begin(), account.sessions.end(),
                                                   [](const SessionEntry* a, const SessionEntry* b) {
                                                       return a->second.lastUsed.load(std::memory_order_relaxed) <
                                                              b->second.lastUsed.load(std::memory_order_relaxed);
                                                   });
    endIfPresent(s, oldest->first);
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
            endOne(s, table.find(it->first));
            it = table.begin(bucket);
        }
    }
    s.sweepCursor %= buckets;
}

// The first of the request's sessions, in the cookies' order, that decides whether it holds one
// of `username`: an expired one (which is to be ended) or the account's own live one; none when
// neither is met. Any cookie of the account's counts: others of the same name (set for a narrower
// path by another service on this host, another account's, or made up) may come first and must
// not lock the browser out of its own session. The caller holds sessionsMux, shared or alone.
SessionTable::iterator firstDeciding(Sessions& s, const SessionTokens& tokens, std::string_view username,
                                     std::chrono::steady_clock::time_point now) {
    for (const SessionToken& token : tokens) {
        const auto it = s.sessions.find(token);
        if (it == s.sessions.end()) continue;
        if (sessionExpired(it->second, now) || *it->second.account->username == username) return it;
    }
    return s.sessions.end();
}

}  // namespace

std::optional<SessionToken> parseSessionToken(std::string_view text) noexcept {
    SessionToken token;
    if (text.size() != 2 * sizeof token.bits) return std::nullopt;
    constexpr std::string_view kHexDigits = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t digit = kHexDigits.find(text[i]);
        if (digit == std::string_view::npos) return std::nullopt;
        std::uint64_t& word = token.bits[i / 16];
        word = word << 4 | digit;
    }
    return token;
}

bool sessionExpired(const Session& session, std::chrono::steady_clock::time_point now) noexcept {
    return now - session.lastUsed.load(std::memory_order_relaxed) >= kSessionIdleLimit ||
           now - session.started >= kSessionLifetime;
}

bool startSession(Sessions& s, Response& response, const Request& request, std::shared_ptr<const std::string> username,
                  CookieSecurity security) {
    const auto text = newToken();
    if (!text) return false;
    const auto token = parseSessionToken(*text);
    if (!token) return false;
    const SessionTokens oldTokens = sessionTokens(request);
    std::string cookie = std::string(kCookieName) + "=" + *text + "; Path=/; HttpOnly; SameSite=Lax";
    if (security == CookieSecurity::secure) cookie += "; Secure";
    {
        std::lock_guard lock(s.sessionsMux);
        const auto now = s.clock();
        // The browser's previous logins end here: no old cookie of it may stay valid.
        for (const SessionToken& old : oldTokens) endIfPresent(s, old);
        // A new token that some session already has (a 1 in 2^128 chance for each) ends that
        // session rather than share it.
        endIfPresent(s, *token);
        sweepSome(s, now);
        const std::string_view name = *username;
        if (const auto found = s.accounts.find(name);
            found != s.accounts.end() && found->second.sessions.size() >= s.sessionsPerAccount)
            endLeastRecentlyUsed(s, found->second);
        if (s.sessions.size() >= s.sessionBudget && !s.bySessionCount.empty())
            endLeastRecentlyUsed(s, *s.bySessionCount.rbegin()->second);

        // The accounts' key views the username its entry keeps.
        const auto [accountIt, added] = s.accounts.try_emplace(name);
        SessionAccount& account = accountIt->second;
        if (added) account.username = std::move(username);
        const auto entry = s.sessions.try_emplace(*token, &account, now).first;
        const std::size_t before = account.sessions.size();
        account.sessions.push_back(&*entry);
        recount(s, account, before);
    }
    response.add("Set-Cookie", std::move(cookie));
    return true;
}

bool sessionBelongsTo(Sessions& s, const Request& request, std::string_view username) {
    const SessionTokens tokens = sessionTokens(request);
    if (tokens.empty()) return false;
    {
        // The common case shares the lock: no expired session comes before the account's own.
        std::shared_lock lock(s.sessionsMux);
        const auto now = s.clock();
        const auto it = firstDeciding(s, tokens, username, now);
        if (it == s.sessions.end()) return false;
        if (!sessionExpired(it->second, now)) {
            it->second.lastUsed.store(now, std::memory_order_relaxed);
            return true;
        }
    }
    // Expired sessions met before the account's own are ended, under the lock alone.
    std::lock_guard lock(s.sessionsMux);
    const auto now = s.clock();
    for (;;) {
        const auto it = firstDeciding(s, tokens, username, now);
        if (it == s.sessions.end()) return false;
        if (!sessionExpired(it->second, now)) {
            it->second.lastUsed.store(now, std::memory_order_relaxed);
            return true;
        }
        endOne(s, it);
    }
}

bool carriesSessionCookie(const Request& request) { return requestCookie(request, kCookieName).has_value(); }

void endSession(Sessions& s, Response& response, const Request& request, CookieSecurity security) {
    const SessionTokens tokens = sessionTokens(request);
    if (!tokens.empty()) {
        std::lock_guard lock(s.sessionsMux);
        for (const SessionToken& token : tokens) endIfPresent(s, token);
    }
    constexpr FixedText kEnded = "session=; Path=/; Max-Age=0; HttpOnly";
    constexpr FixedText kEndedSecure = "session=; Path=/; Max-Age=0; HttpOnly; Secure";
    response.addFixed("Set-Cookie", security == CookieSecurity::secure ? kEndedSecure : kEnded);
}

}  // namespace lumara
