/*
 * Checks the life of a login session, from the cookie that startSession() sets, through
 * sessionUser() on later requests, to endSession(). The tests play the browser: they read the
 * token out of Set-Cookie and send it back in a Cookie header. They also look into the session
 * table itself to see that ended and expired sessions are really gone. The lifetime tests replace
 * the table's clock with one they move by hand, so hours pass without waiting.
 */
#include "accounts/sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/request_builder.h"

namespace lumara {
namespace {

// Each test gets a fresh fixture and so an empty session table, which the table sizes checked
// below rely on.
class SessionsTest : public testing::Test {
protected:
    // Logs `username` in from a browser that sends `cookieHeader` (none when empty) and returns
    // the new token read back from the Set-Cookie field.
    std::string login(std::string_view username, const std::string& cookieHeader = {}) {
        // Headers is declared further down; a member function body may use it because it is
        // compiled as if the class were complete.
        const test::TestRequest request("POST", "/login",
                                        cookieHeader.empty() ? Headers{} : Headers{{"Cookie", cookieHeader}});
        Response response;
        // An EXPECT, because the ASSERT macros return without a value and so do not fit a function
        // that returns a string.
        EXPECT_TRUE(startSession(sessions, response, request, std::make_shared<const std::string>(username)));
        const std::string cookie(response.header("Set-Cookie"));
        // Skips the eight characters of "session=" and takes the 32 of the token, a layout that
        // StartSessionSetsOneCookieWithARandomToken checks.
        return cookie.substr(std::string_view("session=").size(), 32);
    }

    // Takes the whole Cookie header rather than a token, so that tests can send several cookies,
    // other names or malformed values.
    std::optional<std::string> userOf(const std::string& cookieHeader) {
        const test::TestRequest request("GET", "/dashboard", {{"Cookie", cookieHeader}});
        return sessionUser(sessions, request);
    }

    // Returns the response so that tests can check the header that clears the cookie.
    Response logout(const std::string& cookieHeader) {
        const test::TestRequest request("POST", "/logout", {{"Cookie", cookieHeader}});
        Response response;
        endSession(sessions, response, request);
        return response;
    }

    using Headers = std::vector<std::pair<std::string, std::string>>;
    Sessions sessions;
};

TEST_F(SessionsTest, StartSessionSetsOneCookieWithARandomToken) {
    const test::TestRequest request("POST", "/login");
    Response response;
    // Set beforehand to show that startSession() adds its header instead of replacing one of the
    // same name.
    response.add("Set-Cookie", "other=1");
    ASSERT_TRUE(startSession(sessions, response, request, std::make_shared<const std::string>("bvrelnik")));

    ASSERT_EQ(response.headers.size(), 2u);
    EXPECT_EQ(response.headers[0].second, "other=1");  // cookies set before are kept
    EXPECT_EQ(response.headers[1].first, "Set-Cookie");
    const std::string cookie(response.headers[1].second);
    // "session=" has 8 characters, the token 32, and the attributes from "; Path=/" to
    // "SameSite=Lax" another 32.
    ASSERT_EQ(cookie.size(), 8 + 32 + 32u) << cookie;
    EXPECT_TRUE(cookie.starts_with("session=")) << cookie;
    EXPECT_TRUE(cookie.ends_with("; Path=/; HttpOnly; SameSite=Lax")) << cookie;
    // The first character after position 8 that is not a lower-case hex digit must be the ';' at
    // 40, so all 32 token characters are hex digits.
    EXPECT_EQ(cookie.find_first_not_of("0123456789abcdef", 8), 8 + 32u) << cookie;
    // Cutting at the ';' leaves name and value, the form in which a browser sends the cookie back.
    EXPECT_EQ(userOf(cookie.substr(0, cookie.find(';'))), "bvrelnik");

    std::set<std::string> tokens;
    for (int i = 0; i < 200; ++i) tokens.insert(login("bvrelnik"));
    EXPECT_EQ(tokens.size(), 200u);
}

TEST_F(SessionsTest, TwoBrowsersHaveIndependentSessions) {
    // Neither login sends a cookie, so the second does not replace the first although the user is
    // the same.
    const std::string first = login("bvrelnik");
    const std::string second = login("bvrelnik");
    ASSERT_NE(first, second);
    EXPECT_EQ(userOf("session=" + first), "bvrelnik");
    EXPECT_EQ(userOf("session=" + second), "bvrelnik");

    const Response response = logout("session=" + first);
    EXPECT_EQ(response.header("Set-Cookie"), "session=; Path=/; Max-Age=0; HttpOnly");
    EXPECT_EQ(userOf("session=" + first), std::nullopt);
    EXPECT_EQ(userOf("session=" + second), "bvrelnik");
}

TEST_F(SessionsTest, NewLoginInTheSameBrowserEndsItsOldSession) {
    const std::string other = login("bvrelnik");
    const std::string old = login("bvrelnik");
    // The old session belongs to another user and still ends: what counts is the token the browser
    // sends, not the name that logs in.
    const std::string renewed = login("azalovic", "theme=dark; session=" + old);
    EXPECT_EQ(userOf("session=" + old), std::nullopt);
    EXPECT_EQ(userOf("session=" + renewed), "azalovic");
    EXPECT_EQ(userOf("session=" + other), "bvrelnik");

    // A login whose browser sends an unknown or stale token simply starts a new session.
    const std::string fresh = login("bvrelnik", "session=" + old);
    EXPECT_EQ(userOf("session=" + fresh), "bvrelnik");
    EXPECT_EQ(userOf("session=" + renewed), "azalovic");
    // The sessions left are other, renewed and fresh; old was removed by the login that replaced
    // it.
    EXPECT_EQ(sessions.sessions.size(), 3u);
}

TEST_F(SessionsTest, TheFirstSessionCookieOfALiveTokenCounts) {
    const std::string token = login("bvrelnik");
    std::string upper = token;
    // The cast matters because std::toupper is undefined for negative values other than EOF, which
    // a plain char may hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string cookieHeader;
        std::optional<std::string> user;
    };
    // The refused tokens are near misses: right length but unknown, one character short, one too
    // long, or in upper case. The accepted rows show that unusable cookies before the live one are
    // passed over.
    const Case cases[] = {
        {"", std::nullopt},
        {"session=", std::nullopt},
        {"session=00000000000000000000000000000000", std::nullopt},
        {"session=" + token.substr(0, 31), std::nullopt},
        {"session=" + token + "0", std::nullopt},
        {"session=" + upper, std::nullopt},
        {"Session=" + token, std::nullopt},
        {"xsession=" + token, std::nullopt},
        // A cookie of the same name set for a narrower path by another service on this host
        // comes first; it must not lock the browser out of its own session.
        {"session=madeup; session=" + token, "bvrelnik"},
        {"session=; session=\"\"; session=" + token, "bvrelnik"},
        {"session=bad\\; session=" + token, "bvrelnik"},
        {"session=" + token + "; session=madeup", "bvrelnik"},
        {"lang=sl; session=" + token, "bvrelnik"},
        {"session=\"" + token + "\"", "bvrelnik"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cookieHeader);
        EXPECT_EQ(userOf(c.cookieHeader), c.user);
    }
    // Only the first few are looked up.
    std::string madeUp;
    // Makes one cookie fewer than the limit, so the real token is the last one looked up. With a
    // limit of 4 there would be three made-up ones and the token fourth; the extra session=x below
    // pushes it to fifth, out of reach.
    for (std::size_t i = 0; i + 1 < kMostSessionCookies; ++i) madeUp += "session=madeup" + std::to_string(i) + "; ";
    EXPECT_EQ(userOf(madeUp + "session=" + token), "bvrelnik");
    EXPECT_EQ(userOf(madeUp + "session=x; session=" + token), std::nullopt);
    const test::TestRequest noCookie("GET", "/dashboard");
    EXPECT_EQ(sessionUser(sessions, noCookie), std::nullopt);
}

TEST_F(SessionsTest, OfSeveralLiveSessionsTheFirstCountsAndLoginAndLogoutEndThemAll) {
    const std::string bor = login("bvrelnik");
    const std::string ana = login("azalovic");
    // With two live tokens the order in the header decides, not which session is older, as the
    // swapped header on the next line shows.
    EXPECT_EQ(userOf("session=" + bor + "; session=" + ana), "bvrelnik");
    EXPECT_EQ(userOf("session=" + ana + "; session=" + bor), "azalovic");
    {
        const test::TestRequest twoHeaders("GET", "/dashboard",
                                           {{"Cookie", "session=madeup"}, {"Cookie", "a=1; session=" + ana}});
        EXPECT_EQ(sessionUser(sessions, twoHeaders), "azalovic");
    }

    // A new login in that browser ends every session it holds, as logout does.
    const std::string renewed = login("bvrelnik", "session=" + bor + "; session=" + ana);
    EXPECT_EQ(userOf("session=" + bor), std::nullopt);
    EXPECT_EQ(userOf("session=" + ana), std::nullopt);
    const std::string other = login("azalovic");
    // The made-up token at the front must not stop the walk: both live sessions behind it end,
    // which leaves the table empty.
    logout("session=madeup; session=" + renewed + "; session=" + other);
    EXPECT_TRUE(sessions.sessions.empty());
}

TEST_F(SessionsTest, CookieIsSecureWhenAProxyOnThisMachineSaysHTTPS) {
    struct Case {
        std::string label;
        Headers headers;
        test::Peer peer;
        bool secure;
    };
    // The forwarding headers count only from a loopback peer. The last row sends the same header
    // as the second from a remote peer and gets a cookie without Secure.
    const Case cases[] = {
        {"plain http", {}, test::Peer::loopback, false},
        {"X-Forwarded-Proto https", {{"X-Forwarded-Proto", "https"}}, test::Peer::loopback, true},
        {"Forwarded proto=https", {{"Forwarded", "for=192.0.2.1;proto=https"}}, test::Peer::loopback, true},
        {"X-Forwarded-Proto http", {{"X-Forwarded-Proto", "http"}}, test::Peer::loopback, false},
        {"X-Forwarded-Proto https from elsewhere", {{"X-Forwarded-Proto", "https"}}, test::Peer::remote, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const test::TestRequest request("POST", "/login", c.headers, {}, c.peer);
        Response started;
        ASSERT_TRUE(startSession(sessions, started, request, std::make_shared<const std::string>("bvrelnik")));
        const std::string cookie(started.header("Set-Cookie"));
        // Comparing the end of the cookie also proves absence: if Secure were added, the cookie
        // would no longer end in SameSite=Lax.
        EXPECT_TRUE(cookie.ends_with(c.secure ? "; Path=/; HttpOnly; SameSite=Lax; Secure"
                                              : "; Path=/; HttpOnly; SameSite=Lax"))
            << cookie;
        // The cookie that clears it matches.
        Response ended;
        // Uses the same request as the login, so both cookies are judged by the same headers and
        // peer.
        endSession(sessions, ended, request);
        EXPECT_EQ(ended.header("Set-Cookie"),
                  c.secure ? "session=; Path=/; Max-Age=0; HttpOnly; Secure" : "session=; Path=/; Max-Age=0; HttpOnly");
    }
}

TEST_F(SessionsTest, EndSessionWithoutASessionOnlyClearsTheCookie) {
    const std::string token = login("bvrelnik");
    // The last entry carries a live token under another name. It must not end that session, which
    // the check after the loop confirms.
    const std::string cookieHeaders[] = {"", "session=madeup", "other=" + token};
    for (const auto& cookieHeader : cookieHeaders) {
        SCOPED_TRACE(cookieHeader);
        const Response response = logout(cookieHeader);
        ASSERT_EQ(response.headers.size(), 1u);
        EXPECT_EQ(response.headers[0].first, "Set-Cookie");
        EXPECT_EQ(response.headers[0].second, "session=; Path=/; Max-Age=0; HttpOnly");
    }
    EXPECT_EQ(userOf("session=" + token), "bvrelnik");
}

// Each thread plays a browser with its own user and keeps replacing its own session in the shared
// table. A token that resolves to another user, or to none, counts as a mismatch.
TEST_F(SessionsTest, ManyBrowsersAtOnce) {
    constexpr int kThreads = 8, kRounds = 300;
    // Holds every thread until all eight have arrived, so that their logins overlap.
    std::latch start(kThreads);
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<int> mismatches(kThreads);
    std::vector<std::jthread> workers;
    // t is captured by value, because the loop changes it while the threads run.
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            const std::string name = "user" + std::to_string(t);
            start.arrive_and_wait();
            std::string token = login(name);
            for (int i = 0; i < kRounds; ++i) {
                if (userOf("session=" + token) != name) ++mismatches[t];
                // Sending the old token makes this login end the previous session, so each thread
                // holds one at a time and its final logout leaves none.
                token = login(name, "session=" + token);
            }
            logout("session=" + token);
        });
    // Must come before the counts are read: the destructor of std::jthread waits for its thread.
    workers.clear();  // joins
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    EXPECT_TRUE(sessions.sessions.empty());
}

// ---- Lifetime -------------------------------------------------------------------------

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// At namespace scope so that the lambda in SetUp() can read it without a capture. It outlives each
// test, hence the reset there.
Clock::time_point fakeNow{};

class SessionLifetimeTest : public SessionsTest {
protected:
    void SetUp() override {
        fakeNow = Clock::time_point{} + 1000h;
        // Replaced before any login, so that the times kept for a session and the times checked
        // later come from the same clock.
        sessions.clock = [] { return fakeNow; };
    }
};

TEST_F(SessionLifetimeTest, IdleAndAbsoluteLimits) {
    struct Case {
        const char* name;
        std::vector<Clock::duration> uses;  ///< pauses after the login, each followed by a request
        bool lastResolves;
    };
    // The 29-minute row spans 116 minutes, far beyond the idle limit, and lives because each
    // request restarts the count. Requests do not extend the lifetime: 24 pauses of 30 minutes
    // less a second add up to 24 seconds short of 12 hours and pass, while 25 pauses of 29 minutes
    // make 12 hours 5 minutes and fail.
    const Case cases[] = {
        {"used at once", {0s}, true},
        {"idle just short of the limit", {kSessionIdleLimit - 1s}, true},
        {"idle for exactly the limit", {kSessionIdleLimit}, false},
        {"idle for a day", {24h}, false},
        {"each use restarts the idle time", {29min, 29min, 29min, 29min}, true},
        {"an expired session stays expired", {31min, 0s}, false},
        {"busy until just short of the lifetime", {std::vector<Clock::duration>(24, 30min - 1s)}, true},
        {"busy past the lifetime", {std::vector<Clock::duration>(25, 29min)}, false},
        {"lifetime reached exactly", {6h, 6h}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string token = login("bvrelnik");
        std::optional<std::string> last;
        for (const auto pause : c.uses) {
            // The clock moves before the request, so each pause is idle time that the request then
            // meets.
            fakeNow += pause;
            last = userOf("session=" + token);
        }
        EXPECT_EQ(last, c.lastResolves ? std::optional<std::string>("bvrelnik") : std::nullopt);
        // An expired token is forgotten when it is met.
        EXPECT_EQ(sessions.sessions.contains(token), c.lastResolves);
        logout("session=" + token);
    }
}

TEST_F(SessionLifetimeTest, AnExpiredFirstCookieGivesWayToALiveOne) {
    const std::string old = login("bvrelnik");
    // The old session is still alive during the second login, so that login has no expired entry
    // to sweep. One minute later it reaches the limit exactly, and the lookup is what removes it.
    fakeNow += kSessionIdleLimit - 1min;
    const std::string live = login("azalovic");
    fakeNow += 1min;
    EXPECT_EQ(userOf("session=" + old + "; session=" + live), "azalovic");
    EXPECT_FALSE(sessions.sessions.contains(old));  // met, and forgotten
}

TEST_F(SessionLifetimeTest, ALoginWithAnExpiredCookieStartsAfresh) {
    const std::string old = login("bvrelnik");
    // Idle for exactly the limit already counts as expired.
    fakeNow += kSessionIdleLimit;
    const std::string renewed = login("bvrelnik", "session=" + old);
    EXPECT_EQ(userOf("session=" + old), std::nullopt);
    EXPECT_EQ(userOf("session=" + renewed), "bvrelnik");
}

TEST_F(SessionLifetimeTest, AbandonedSessionsAreSweptByLaterLogins) {
    // One abandoned login a minute: 30 are alive at any time, and the table holds little more.
    constexpr std::size_t kLive = kSessionIdleLimit / 1min;
    std::size_t most = 0;
    for (int i = 0; i < 20'000; ++i) {
        std::ignore = login("user" + std::to_string(i % 97));
        fakeNow += 1min;
        // Measured after every login, because a peak could be hidden by a later sweep.
        most = std::max(most, sessions.sessions.size());
    }
    // Allows 68 entries for 30 live sessions, since expired ones may wait a while for a later
    // login to sweep them.
    EXPECT_LE(most, 2 * kLive + 8);

    // A burst of logins, then silence: the next wave of logins sweeps the whole burst away.
    for (int i = 0; i < 5'000; ++i) std::ignore = login("burst");
    // Everything stored so far is now past its lifetime, with no request having met it.
    fakeNow += kSessionLifetime;
    for (int i = 0; i < 5'000; ++i) std::ignore = login("next");
    // At most 1250 expired entries may remain beside the 5000 new ones.
    EXPECT_LE(sessions.sessions.size(), 5'000u + 5'000u / 4);
    for (int i = 0; i < 5'000; ++i) std::ignore = login("next");
    // An exact count: the clock stood still for both waves, so all 10000 are alive and nothing of
    // the burst is left.
    EXPECT_EQ(sessions.sessions.size(), 10'000u);
}

}  // namespace
}  // namespace lumara
