// Login sessions: random tokens carried in the `session` cookie, mapped to accounts, each with
// an idle and an absolute lifetime, at most a few per account and a bounded number in all.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "server/http/http_types.h"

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

/// Live sessions one account may hold; a login beyond them ends the account's least recently
/// used one. A person logs in from a few browsers and devices at once, far fewer than this,
/// while logins repeated with one account's password (its owner's script, or whoever knows it)
/// no longer add a session each for as long as the lifetimes allow. The least recently used
/// is found by a scan of the account's list, at most this many pointers.
inline constexpr std::size_t kSessionsPerAccount = 32;

/// Sessions that may exist at once, all accounts together; a login beyond them first ends the
/// least recently used session of the account that holds the most. Registration is open, so
/// the per-account bound alone would let the accounts that the registration budget admits
/// (some 134,000 of the smallest) hold over four million; a patient client fills a million with
/// some 25 logins a second for 12 hours, keeping each session in use. Measured with mallinfo2
/// (BM_SessionFootprint in bench/accounts_bench.cpp): a session takes its 64-byte table node,
/// 8 to 16 bytes of the bucket array and 8 to 16 of its account's list, 78 bytes in all when
/// its account holds 32; an account holding sessions adds about 160 (its entry, the start of
/// its list, its place in the count index), so a session alone in its account takes 240. A
/// full budget takes 74 MiB spread 32 to an account, and at most some 100 MiB spread over as
/// many accounts as registration admits (100 MiB measured for 125,000 accounts holding 8 each):
/// room on a small machine beside the registration budget and the hashing workers.
inline constexpr std::size_t kSessionBudget = 1'000'000;

/// A session token: 128 random bits, carried in the cookie as 32 lower-case hex digits.
struct SessionToken {
    std::array<std::uint64_t, 2> bits{};
    friend bool operator==(const SessionToken&, const SessionToken&) = default;
};

/// The token's first 64 bits. Only tokens this process drew are ever stored, so they spread
/// evenly whatever the cookies that are looked up hold.
struct SessionTokenHash {
    std::size_t operator()(const SessionToken& token) const noexcept { return token.bits[0]; }
};

/// The token written as 32 lower-case hex digits; nothing for any other text.
[[nodiscard]] std::optional<SessionToken> parseSessionToken(std::string_view text) noexcept;

struct Session;
struct SessionAccount;
/// An entry of the session table; its address is stable for as long as the entry exists.
using SessionEntry = std::pair<const SessionToken, Session>;

struct Session {
    using TimePoint = std::chrono::steady_clock::time_point;
    Session(SessionAccount* owner, TimePoint login) : account(owner), started(login), lastUsed(login) {}

    SessionAccount* account;  ///< the account it belongs to
    TimePoint started;        ///< the login
    /// The login or the latest request that resolved it. Requests that resolve sessions share
    /// the table's lock, so each one sets this by itself.
    std::atomic<TimePoint> lastUsed;
};

/// The sessions of one account that holds any.
struct SessionAccount {
    /// The account's own username, shared with its record rather than copied: a name may be
    /// tens of kilobytes, and one account may log in again and again.
    std::shared_ptr<const std::string> username;
    /// Its sessions' table entries, in no order; never more than the per-account limit.
    std::vector<SessionEntry*> sessions;
};

struct Sessions {
    std::unordered_map<SessionToken, Session, SessionTokenHash> sessions;  ///< token -> session
    /// The accounts holding sessions, by username (the key views the entry's own `username`).
    std::unordered_map<std::string_view, SessionAccount, StringHash, std::equal_to<>> accounts;
    /// Every account of `accounts` under the number of sessions it holds: the last holds the most.
    std::set<std::pair<std::size_t, SessionAccount*>> bySessionCount;
    /// Guards all of the above and sweepCursor; never held together with usersMux. A request
    /// that only resolves its session shares it; whatever adds or ends sessions holds it alone.
    std::shared_mutex sessionsMux;
    std::size_t sweepCursor = 0;  ///< the next bucket the sweep inspects
    std::size_t sessionsPerAccount = kSessionsPerAccount;
    std::size_t sessionBudget = kSessionBudget;
    MonotonicClock clock = &std::chrono::steady_clock::now;
};

/// Whether the session cookie carries Secure, so that the browser sends it back only over
/// https: the caller tells, from how the browser reached the server (viaHTTPS).
enum class CookieSecurity { plain, secure };

/// Whether `session` is over at `now`: idle for kSessionIdleLimit or older than kSessionLifetime.
[[nodiscard]] bool sessionExpired(const Session& session, std::chrono::steady_clock::time_point now) noexcept;

/// Ends every session the request's `session` cookies name, makes a new 128-bit token for
/// `username` and sets the cookie on `response` (Path=/; HttpOnly; SameSite=Lax; no expiry;
/// Secure for CookieSecurity::secure). Also removes expired sessions from a
/// few buckets of the table; then, if the account holds sessionsPerAccount sessions, ends its
/// least recently used one, and if the table holds sessionBudget, ends the least recently used
/// session of the account holding the most. False, with nothing changed on the response, if
/// the random source failed. `username` is kept as it is shared (the account record's own).
[[nodiscard]] bool startSession(Sessions& s, Response& response, const Request& request,
                                std::shared_ptr<const std::string> username, CookieSecurity security);

/// Whether any of the request's `session` cookies names a live session of `username`. Every
/// such cookie counts, in any order among others (another account's, stale or made-up ones).
/// The session found counts as used; an expired one met is removed.
[[nodiscard]] bool sessionBelongsTo(Sessions& s, const Request& request, std::string_view username);

/// Whether the request carries a `session` cookie, live or not: a browser that has logged in.
bool carriesSessionCookie(const Request& request);

/// Ends every session the request's `session` cookies name, and tells the browser to drop the
/// cookie (with Secure for CookieSecurity::secure, as the cookie was set).
void endSession(Sessions& s, Response& response, const Request& request, CookieSecurity security);

}  // namespace lumara
