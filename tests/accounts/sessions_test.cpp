#include "accounts/sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clients/forwarded.h"
#include "support/request_builder.h"

namespace lumara {
namespace {

class SessionsTest : public testing::Test {
protected:
    // Logs `username` in from a browser that sends `cookieHeader` (none when empty) and returns
    // the new token read back from the Set-Cookie field.
    std::string login(std::string_view username, const std::string& cookieHeader = {}) {
        const test::TestRequest request("POST", "/login",
                                        cookieHeader.empty() ? Headers{} : Headers{{"Cookie", cookieHeader}});
        Response response;
        EXPECT_TRUE(startSession(sessions, response, request, std::make_shared<const std::string>(username),
                                 CookieSecurity::plain));
        const std::string cookie(response.header("Set-Cookie"));
        return cookie.substr(std::string_view("session=").size(), 32);
    }

    // Whether a dashboard request with `cookieHeader` finds a live session of `username`.
    bool ownedBy(const std::string& cookieHeader, std::string_view username) {
        const test::TestRequest request("GET", "/dashboard", {{"Cookie", cookieHeader}});
        return sessionBelongsTo(sessions, request, username);
    }

    // Whether the table holds `token`, looked at without using the session.
    bool holds(const std::string& token) {
        const auto parsed = parseSessionToken(token);
        return parsed && sessions.sessions.contains(*parsed);
    }

    // The account's sessions as the bookkeeping counts them.
    std::size_t countOf(std::string_view username) {
        const auto found = sessions.accounts.find(username);
        return found == sessions.accounts.end() ? 0 : found->second.sessions.size();
    }

    // Every structure agrees with the table: each session listed once in its own account's
    // list, each account holding some and no more than its limit, the count index naming each
    // account once with its number, the table within the budget.
    void expectConsistent() {
        std::size_t listed = 0;
        std::set<std::pair<std::size_t, const SessionAccount*>> counts;
        for (const auto& [name, account] : sessions.accounts) {
            SCOPED_TRACE(std::string(name));
            EXPECT_EQ(name, *account.username);
            EXPECT_FALSE(account.sessions.empty());
            EXPECT_LE(account.sessions.size(), sessions.sessionsPerAccount);
            listed += account.sessions.size();
            counts.emplace(account.sessions.size(), &account);
        }
        EXPECT_EQ(listed, sessions.sessions.size());
        EXPECT_LE(sessions.sessions.size(), sessions.sessionBudget);
        for (const auto& entry : sessions.sessions) {
            const SessionAccount* account = entry.second.account;
            const auto found = sessions.accounts.find(std::string_view(*account->username));
            ASSERT_NE(found, sessions.accounts.end());
            EXPECT_EQ(&found->second, account);
            EXPECT_EQ(std::count(account->sessions.begin(), account->sessions.end(), &entry), 1);
        }
        const std::set<std::pair<std::size_t, const SessionAccount*>> indexed(sessions.bySessionCount.begin(),
                                                                              sessions.bySessionCount.end());
        EXPECT_EQ(indexed, counts);
    }

    Response logout(const std::string& cookieHeader) {
        const test::TestRequest request("POST", "/logout", {{"Cookie", cookieHeader}});
        Response response;
        endSession(sessions, response, request, CookieSecurity::plain);
        return response;
    }

    using Headers = std::vector<std::pair<std::string, std::string>>;
    Sessions sessions;
};

TEST(SessionTokenTest, OnlyThirtyTwoLowerCaseHexDigitsAreAToken) {
    const auto token = parseSessionToken("0123456789abcdeffedcba9876543210");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->bits[0], 0x0123456789abcdefULL);
    EXPECT_EQ(token->bits[1], 0xfedcba9876543210ULL);
    // Each byte next to a digit's range, upper case, and the wrong lengths are no token.
    for (const char* text :
         {"0123456789abcdeffedcba987654321/", "0123456789abcdeffedcba987654321:", "0123456789abcdeffedcba987654321`",
          "0123456789abcdeffedcba987654321g", "0123456789ABCDEFfedcba9876543210", "0123456789abcdeffedcba987654321",
          "0123456789abcdeffedcba98765432100", ""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseSessionToken(text));
    }
}

TEST_F(SessionsTest, StartSessionSetsOneCookieWithARandomToken) {
    const test::TestRequest request("POST", "/login");
    Response response;
    response.add("Set-Cookie", "other=1");
    ASSERT_TRUE(startSession(sessions, response, request, std::make_shared<const std::string>("bvrelnik"),
                             CookieSecurity::plain));

    ASSERT_EQ(response.headers.size(), 2u);
    EXPECT_EQ(response.headers[0].second, "other=1");  // cookies set before are kept
    EXPECT_EQ(response.headers[1].first, "Set-Cookie");
    const std::string cookie(response.headers[1].second);
    ASSERT_EQ(cookie.size(), 8 + 32 + 32u) << cookie;
    EXPECT_TRUE(cookie.starts_with("session=")) << cookie;
    EXPECT_TRUE(cookie.ends_with("; Path=/; HttpOnly; SameSite=Lax")) << cookie;
    EXPECT_EQ(cookie.find_first_not_of("0123456789abcdef", 8), 8 + 32u) << cookie;
    EXPECT_TRUE(ownedBy(cookie.substr(0, cookie.find(';')), "bvrelnik"));

    std::set<std::string> tokens;
    for (int i = 0; i < 200; ++i) tokens.insert(login("bvrelnik"));
    EXPECT_EQ(tokens.size(), 200u);
}

TEST_F(SessionsTest, TwoBrowsersHaveIndependentSessions) {
    const std::string first = login("bvrelnik");
    const std::string second = login("bvrelnik");
    ASSERT_NE(first, second);
    EXPECT_TRUE(ownedBy("session=" + first, "bvrelnik"));
    EXPECT_TRUE(ownedBy("session=" + second, "bvrelnik"));

    const Response response = logout("session=" + first);
    EXPECT_EQ(response.header("Set-Cookie"), "session=; Path=/; Max-Age=0; HttpOnly");
    EXPECT_FALSE(ownedBy("session=" + first, "bvrelnik"));
    EXPECT_TRUE(ownedBy("session=" + second, "bvrelnik"));
}

TEST_F(SessionsTest, NewLoginInTheSameBrowserEndsItsOldSession) {
    const std::string other = login("bvrelnik");
    const std::string old = login("bvrelnik");
    const std::string renewed = login("azalovic", "theme=dark; session=" + old);
    EXPECT_FALSE(ownedBy("session=" + old, "bvrelnik"));
    EXPECT_TRUE(ownedBy("session=" + renewed, "azalovic"));
    EXPECT_FALSE(ownedBy("session=" + renewed, "bvrelnik"));
    EXPECT_TRUE(ownedBy("session=" + other, "bvrelnik"));

    // A login whose browser sends an unknown or stale token simply starts a new session.
    const std::string fresh = login("bvrelnik", "session=" + old);
    EXPECT_TRUE(ownedBy("session=" + fresh, "bvrelnik"));
    EXPECT_TRUE(ownedBy("session=" + renewed, "azalovic"));
    EXPECT_EQ(sessions.sessions.size(), 3u);
    EXPECT_EQ(countOf("bvrelnik"), 2u);
    EXPECT_EQ(countOf("azalovic"), 1u);
    expectConsistent();
}

TEST_F(SessionsTest, AnySessionCookieOfALiveTokenCounts) {
    const std::string token = login("bvrelnik");
    std::string upper = token;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string cookieHeader;
        bool found;
    };
    const Case cases[] = {
        {"", false},
        {"session=", false},
        {"session=00000000000000000000000000000000", false},
        {"session=" + token.substr(0, 31), false},
        {"session=" + token + "0", false},
        {"session=" + upper, false},
        {"Session=" + token, false},
        {"xsession=" + token, false},
        // A cookie of the same name set for a narrower path by another service on this host
        // comes first; it must not lock the browser out of its own session.
        {"session=madeup; session=" + token, true},
        {"session=; session=\"\"; session=" + token, true},
        {"session=bad\\; session=" + token, true},
        {"session=" + token + "; session=madeup", true},
        {"lang=sl; session=" + token, true},
        {"session=\"" + token + "\"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cookieHeader);
        EXPECT_EQ(ownedBy(c.cookieHeader, "bvrelnik"), c.found);
        EXPECT_FALSE(ownedBy(c.cookieHeader, "azalovic"));
    }
    const test::TestRequest noCookie("GET", "/dashboard");
    EXPECT_FALSE(sessionBelongsTo(sessions, noCookie, "bvrelnik"));
}

TEST_F(SessionsTest, TheDashboardFindsItsAccountsSessionAmongAnyOthers) {
    const std::string bor = "session=" + login("bvrelnik");
    const std::string ana = "session=" + login("azalovic");
    // Eight token-shaped ones that name no session and eight that cannot be tokens.
    std::string junk;
    for (int i = 0; i < 8; ++i) junk += "session=" + std::string(31, 'a') + std::to_string(i) + "; ";
    for (int i = 0; i < 8; ++i) junk += "session=junk" + std::to_string(i) + "; ";
    std::string flood;
    for (int i = 0; i < 1000; ++i) flood += "session=" + std::string(29, 'b') + std::to_string(100 + i) + "; ";
    struct Case {
        std::string what, cookieHeader, username;
        bool found;
    };
    const Case cases[] = {
        {"another account's and junk first", ana + "; " + junk + bor, "bvrelnik", true},
        {"the other account's own, first", ana + "; " + junk + bor, "azalovic", true},
        {"junk, then the other account's", junk + bor + "; " + ana, "azalovic", true},
        {"a thousand made-up ones first", flood + bor, "bvrelnik", true},
        {"none of the account's", ana + "; " + junk, "bvrelnik", false},
        {"an account with no session", ana + "; " + junk + bor, "nobody", false},
        {"a name that is a prefix", bor, "bvrelni", false},
        {"a name that extends it", bor, "bvrelnik2", false},
        {"only junk", junk + flood, "bvrelnik", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ownedBy(c.cookieHeader, c.username), c.found);
    }
    // The account's cookie in a later Cookie header.
    const test::TestRequest twoHeaders("GET", "/dashboard", {{"Cookie", ana + "; " + junk}, {"Cookie", "a=1; " + bor}});
    EXPECT_TRUE(sessionBelongsTo(sessions, twoHeaders, "bvrelnik"));
    EXPECT_EQ(sessions.sessions.size(), 2u);
}

TEST_F(SessionsTest, LoginAndLogoutEndEverySessionTheBrowserSends) {
    const std::string bor = login("bvrelnik");
    const std::string ana = login("azalovic");
    std::string junk;
    for (int i = 0; i < 20; ++i) junk += "session=" + std::string(30, 'c') + std::to_string(10 + i) + "; ";

    // A new login in that browser ends every session it holds, however many come before, as
    // logout does.
    const std::string renewed = login("bvrelnik", junk + "session=" + bor + "; " + junk + "session=" + ana);
    EXPECT_FALSE(holds(bor));
    EXPECT_FALSE(holds(ana));
    EXPECT_TRUE(holds(renewed));
    const std::string other = login("azalovic");
    logout(junk + "session=madeup; session=" + renewed + "; " + junk + "session=" + other);
    EXPECT_TRUE(sessions.sessions.empty());
    EXPECT_TRUE(sessions.accounts.empty());
    EXPECT_TRUE(sessions.bySessionCount.empty());
}

TEST_F(SessionsTest, CookieIsSecureWhenAProxyOnThisMachineSaysHTTPS) {
    struct Case {
        std::string label;
        Headers headers;
        test::Peer peer;
        bool secure;
    };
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
        // As the login and logout pages decide it.
        const CookieSecurity security = viaHTTPS(request) ? CookieSecurity::secure : CookieSecurity::plain;
        Response started;
        ASSERT_TRUE(
            startSession(sessions, started, request, std::make_shared<const std::string>("bvrelnik"), security));
        const std::string cookie(started.header("Set-Cookie"));
        EXPECT_TRUE(cookie.ends_with(c.secure ? "; Path=/; HttpOnly; SameSite=Lax; Secure"
                                              : "; Path=/; HttpOnly; SameSite=Lax"))
            << cookie;
        // The cookie that clears it matches.
        Response ended;
        endSession(sessions, ended, request, security);
        EXPECT_EQ(ended.header("Set-Cookie"),
                  c.secure ? "session=; Path=/; Max-Age=0; HttpOnly; Secure" : "session=; Path=/; Max-Age=0; HttpOnly");
    }
}

TEST_F(SessionsTest, EndSessionWithoutASessionOnlyClearsTheCookie) {
    const std::string token = login("bvrelnik");
    const std::string cookieHeaders[] = {"", "session=madeup", "other=" + token};
    for (const auto& cookieHeader : cookieHeaders) {
        SCOPED_TRACE(cookieHeader);
        const Response response = logout(cookieHeader);
        ASSERT_EQ(response.headers.size(), 1u);
        EXPECT_EQ(response.headers[0].first, "Set-Cookie");
        EXPECT_EQ(response.headers[0].second, "session=; Path=/; Max-Age=0; HttpOnly");
    }
    EXPECT_TRUE(ownedBy("session=" + token, "bvrelnik"));
}

TEST_F(SessionsTest, ManyBrowsersAtOnce) {
    constexpr int kThreads = 8, kRounds = 300;
    std::latch start(kThreads);
    std::vector<int> mismatches(kThreads);
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            const std::string name = "user" + std::to_string(t);
            start.arrive_and_wait();
            std::string token = login(name);
            for (int i = 0; i < kRounds; ++i) {
                if (!ownedBy("session=" + token, name)) ++mismatches[t];
                token = login(name, "session=" + token);
            }
            logout("session=" + token);
        });
    workers.clear();  // joins
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    EXPECT_TRUE(sessions.sessions.empty());
    EXPECT_TRUE(sessions.accounts.empty());
    EXPECT_TRUE(sessions.bySessionCount.empty());
}

// Dashboard requests of one browser on every I/O thread at once, while other browsers log in
// and out: each finds its session, and the logins' sweeps read the times the requests set.
TEST_F(SessionsTest, OneSessionUsedOnManyThreadsWhileOthersLogInAndOut) {
    constexpr int kReaders = 6, kRounds = 2000, kLogins = 300;
    const std::string shared = login("bvrelnik");
    std::latch start(kReaders + 1);
    std::atomic<int> misses{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kReaders; ++t)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                for (int i = 0; i < kRounds; ++i)
                    if (!ownedBy("session=" + shared, "bvrelnik")) ++misses;
            });
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kLogins; ++i) logout("session=" + login("user" + std::to_string(i % 7)));
        });
    }  // joins
    EXPECT_EQ(misses, 0);
    EXPECT_TRUE(ownedBy("session=" + shared, "bvrelnik"));
    EXPECT_EQ(sessions.sessions.size(), 1u);
    expectConsistent();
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
        bool last = false;
        for (const auto pause : c.uses) {
            fakeNow += pause;
            last = ownedBy("session=" + token, "bvrelnik");
        }
        EXPECT_EQ(last, c.lastResolves);
        // An expired token is forgotten when it is met.
        EXPECT_EQ(holds(token), c.lastResolves);
        logout("session=" + token);
    }
}

TEST_F(SessionLifetimeTest, AnExpiredFirstCookieGivesWayToALiveOne) {
    const std::string old = login("bvrelnik");
    fakeNow += kSessionIdleLimit - 1min;
    const std::string live = login("azalovic");
    fakeNow += 1min;
    EXPECT_TRUE(ownedBy("session=" + old + "; session=" + live, "azalovic"));
    EXPECT_FALSE(holds(old));  // met, and forgotten
    EXPECT_EQ(countOf("bvrelnik"), 0u);
    expectConsistent();
}

TEST_F(SessionLifetimeTest, OnlyTheSessionFoundCountsAsUsed) {
    const std::string bor = "session=" + login("bvrelnik");
    const std::string ana = "session=" + login("azalovic");
    // Every request for bvrelnik's dashboard sends both; only bvrelnik's stays alive.
    for (int i = 0; i < 3; ++i) {
        fakeNow += kSessionIdleLimit - 1min;
        EXPECT_TRUE(ownedBy(ana + "; " + bor, "bvrelnik"));
    }
    EXPECT_FALSE(ownedBy(ana + "; " + bor, "azalovic"));
    EXPECT_TRUE(ownedBy(bor, "bvrelnik"));
}

TEST_F(SessionLifetimeTest, ALoginWithAnExpiredCookieStartsAfresh) {
    const std::string old = login("bvrelnik");
    fakeNow += kSessionIdleLimit;
    const std::string renewed = login("bvrelnik", "session=" + old);
    EXPECT_FALSE(ownedBy("session=" + old, "bvrelnik"));
    EXPECT_TRUE(ownedBy("session=" + renewed, "bvrelnik"));
}

TEST_F(SessionLifetimeTest, AbandonedSessionsAreSweptByLaterLogins) {
    // One abandoned login a minute: 30 are alive at any time, and the table holds little more.
    constexpr std::size_t kLive = kSessionIdleLimit / 1min;
    std::size_t most = 0;
    for (int i = 0; i < 20'000; ++i) {
        std::ignore = login("user" + std::to_string(i % 97));
        fakeNow += 1min;
        most = std::max(most, sessions.sessions.size());
    }
    EXPECT_LE(most, 2 * kLive + 8);

    // A burst of logins, then silence: the next wave of logins sweeps the whole burst away,
    // and with it every account that held only those.
    const auto account = [](std::string_view wave, int i) { return std::string(wave) + std::to_string(i % 500); };
    for (int i = 0; i < 5'000; ++i) std::ignore = login(account("burst", i));
    fakeNow += kSessionLifetime;
    for (int i = 0; i < 5'000; ++i) std::ignore = login(account("next", i));
    EXPECT_LE(sessions.sessions.size(), 5'000u + 5'000u / 4);
    for (int i = 0; i < 5'000; ++i) std::ignore = login(account("next", i));
    EXPECT_EQ(sessions.sessions.size(), 10'000u);
    EXPECT_EQ(sessions.accounts.size(), 500u);
    EXPECT_EQ(countOf("next0"), 20u);
    expectConsistent();
}

// ---- Bounds ---------------------------------------------------------------------------

// The token as its cookie carries it.
std::string hexOf(const SessionToken& token) {
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(token.bits[0]),
                  static_cast<unsigned long long>(token.bits[1]));
    return text;
}

// Each login and each use a second after the one before, so that the least recently used
// session is always one alone.
class SessionBoundsTest : public SessionLifetimeTest {
protected:
    std::string loginLater(std::string_view username, const std::string& cookieHeader = {}) {
        fakeNow += 1s;
        return login(username, cookieHeader);
    }
    void useLater(const std::string& token, std::string_view username) {
        fakeNow += 1s;
        EXPECT_TRUE(ownedBy("session=" + token, username));
    }
};

TEST_F(SessionBoundsTest, ALoginBeyondTheAccountsLimitEndsItsLeastRecentlyUsedSession) {
    ASSERT_EQ(sessions.sessionsPerAccount, kSessionsPerAccount);
    std::vector<std::string> bor;
    for (std::size_t i = 0; i < kSessionsPerAccount; ++i) bor.push_back(loginLater("bvrelnik"));
    const std::string ana = loginLater("azalovic");
    // The first login is used again: the second is now the least recently used, though not the
    // oldest.
    useLater(bor[0], "bvrelnik");

    const std::string newest = loginLater("bvrelnik");
    EXPECT_FALSE(holds(bor[1]));
    EXPECT_TRUE(holds(bor[0]));
    for (std::size_t i = 2; i < bor.size(); ++i) EXPECT_TRUE(holds(bor[i])) << i;
    EXPECT_TRUE(holds(newest));
    EXPECT_TRUE(holds(ana));  // another account's sessions are not the account's to lose
    EXPECT_EQ(countOf("bvrelnik"), kSessionsPerAccount);

    std::ignore = loginLater("bvrelnik");
    EXPECT_FALSE(holds(bor[2]));
    EXPECT_TRUE(holds(bor[3]));

    // A login from a browser holding one of the account's sessions replaces that one and ends
    // no other.
    const std::string renewed = loginLater("bvrelnik", "session=" + bor[5]);
    EXPECT_FALSE(holds(bor[5]));
    EXPECT_TRUE(holds(bor[3]));
    EXPECT_TRUE(holds(renewed));
    EXPECT_EQ(countOf("bvrelnik"), kSessionsPerAccount);
    EXPECT_EQ(sessions.sessions.size(), kSessionsPerAccount + 1);
    expectConsistent();
}

TEST_F(SessionBoundsTest, ALoginBeyondTheBudgetEndsASessionOfTheAccountHoldingTheMost) {
    sessions.sessionBudget = 6;
    sessions.sessionsPerAccount = 4;
    // cene's session is the least recently used of all, and stays.
    const std::string cene1 = loginLater("cene");
    std::vector<std::string> ana;
    for (int i = 0; i < 4; ++i) ana.push_back(loginLater("azalovic"));
    const std::string bor1 = loginLater("bvrelnik");
    useLater(ana[0], "azalovic");

    const std::string bor2 = loginLater("bvrelnik");  // azalovic holds the most, 4
    EXPECT_FALSE(holds(ana[1]));
    for (const auto& token : {ana[0], ana[2], ana[3], bor1, bor2, cene1}) EXPECT_TRUE(holds(token));

    const std::string bor3 = loginLater("bvrelnik");  // azalovic still holds the most, 3
    EXPECT_FALSE(holds(ana[2]));
    EXPECT_TRUE(holds(ana[0]));
    EXPECT_EQ(countOf("azalovic"), 2u);
    EXPECT_EQ(countOf("bvrelnik"), 3u);

    const std::string cene2 = loginLater("cene");  // now bvrelnik does
    EXPECT_FALSE(holds(bor1));
    for (const auto& token : {ana[0], ana[3], bor2, bor3, cene1, cene2}) EXPECT_TRUE(holds(token));
    EXPECT_EQ(sessions.sessions.size(), 6u);
    expectConsistent();
}

TEST_F(SessionBoundsTest, AnAccountAtItsLimitMakesRoomWithinTheBudgetItself) {
    sessions.sessionBudget = 3;
    sessions.sessionsPerAccount = 2;
    const std::string bor1 = loginLater("bvrelnik");
    const std::string ana1 = loginLater("azalovic");
    const std::string ana2 = loginLater("azalovic");
    // The table is full and azalovic at its limit: its own oldest goes, and only that one.
    const std::string ana3 = loginLater("azalovic");
    EXPECT_FALSE(holds(ana1));
    for (const auto& token : {bor1, ana2, ana3}) EXPECT_TRUE(holds(token));
    expectConsistent();
}

TEST_F(SessionBoundsTest, TheCountsStayRightWhicheverWayASessionEnds) {
    sessions.sessionsPerAccount = 3;
    struct Case {
        std::string_view how;
        std::function<void(const std::string& first)> end;
    };
    const Case cases[] = {
        {"logout", [this](const std::string& first) { logout("session=" + first); }},
        {"a new login in its browser",
         [this](const std::string& first) { std::ignore = loginLater("azalovic", "session=" + first); }},
        {"expired, met by a lookup",
         [this](const std::string& first) {
             fakeNow += kSessionIdleLimit - 10min;
             EXPECT_FALSE(ownedBy("session=" + first, "bvrelnik"));
         }},
        {"expired, swept by later logins",
         [this](const std::string& first) {
             fakeNow += kSessionIdleLimit - 10min;
             for (int i = 0; i < 1000 && holds(first); ++i) std::ignore = login("sweeper" + std::to_string(i));
             EXPECT_FALSE(holds(first));
         }},
        {"the budget",
         [this](const std::string&) {
             sessions.sessionBudget = sessions.sessions.size();
             std::ignore = loginLater("azalovic");
             sessions.sessionBudget = kSessionBudget;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // The first session is 20 minutes older than the two others and the least recently used.
        const std::string first = loginLater("bvrelnik");
        fakeNow += 20min;
        const std::string second = loginLater("bvrelnik");
        const std::string third = loginLater("bvrelnik");
        c.end(first);
        EXPECT_FALSE(holds(first));
        EXPECT_EQ(countOf("bvrelnik"), 2u);
        expectConsistent();

        // The account holds two: one more login ends none of them, the one after that the
        // least recently used.
        const std::string fourth = loginLater("bvrelnik");
        EXPECT_TRUE(holds(second));
        EXPECT_TRUE(holds(third));
        const std::string fifth = loginLater("bvrelnik");
        EXPECT_FALSE(holds(second));
        for (const auto& token : {third, fourth, fifth}) EXPECT_TRUE(holds(token));
        expectConsistent();

        for (const auto& token : {third, fourth, fifth}) logout("session=" + token);
        EXPECT_EQ(countOf("bvrelnik"), 0u);
        EXPECT_FALSE(sessions.accounts.contains("bvrelnik"));
        expectConsistent();

        // One logout ends what the case left to other accounts: the next starts from nothing.
        std::string rest;
        for (const auto& entry : sessions.sessions) rest += "session=" + hexOf(entry.first) + "; ";
        logout(rest);
        EXPECT_TRUE(sessions.sessions.empty());
        expectConsistent();
    }
}

}  // namespace
}  // namespace lumara
