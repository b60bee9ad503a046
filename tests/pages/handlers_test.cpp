#include "pages/handlers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "accounts/password.h"
#include "server/files/embedded_fs.h"
#include "server/http/url.h"
#include "support/request_builder.h"

namespace lumara {
namespace {

using test::TestRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kHTML = "text/html; charset=utf-8";
// These texts are searched for in the page byte by byte, so a changed letter or accent in a page
// message fails the tests that use it.
constexpr std::string_view kAllFieldsRequired = "Vsa polja so obvezna!";
constexpr std::string_view kUsernameTaken = "Uporabniško ime že obstaja!";
constexpr std::string_view kRegistrationUnavailable = "Registracija trenutno ni mogoča. Poskusite znova.";
constexpr std::string_view kRegistered = "Registracija je bila uspešna! Sedaj se lahko prijavite.";
constexpr std::string_view kWrongLogin = "Napačno uporabniško ime ali geslo!";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The cookie is optional: an empty string leaves the header out, so the request looks like one
// from a browser without a session.
Headers formHeaders(std::string cookie = {}) {
    Headers headers{{"Content-Type", "application/x-www-form-urlencoded"}};
    if (!cookie.empty()) headers.emplace_back("Cookie", std::move(cookie));
    return headers;
}

// "session=TOKEN" from the response's Set-Cookie, ready for a Cookie header.
std::string sessionCookie(const Response& response) {
    // If there is no ';', find gives npos and substr keeps the whole text. The result is an owned
    // string, so it stays valid after a temporary response is gone, as in
    // sessionCookie(login(...)).
    const std::string_view setCookie = response.header("Set-Cookie");
    return std::string(setCookie.substr(0, setCookie.find(';')));
}

class HandlersTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the templates are loaded only once. Tests
    // get them through pages() as const, which keeps one test from changing what the next one
    // sees.
    static void SetUpTestSuite() {
        auto loaded = loadTemplates(FileTree{embeddedTemplates(), ""});
        ASSERT_TRUE(loaded) << loaded.error();
        pages_ = new PageTemplates(*loaded);
    }
    // The suite owns the object through a raw pointer, so it is freed here. The null keeps a
    // dangling pointer from staying behind until the suite is set up again, as in repeated runs.
    static void TearDownTestSuite() {
        delete pages_;
        pages_ = nullptr;
    }

    // GoogleTest makes a new fixture for each test, so both stores start anew and these accounts
    // take IDs 1 and 2. Tests rely on that: the first account a test adds gets ID 3, and lastID
    // staying at 2 means that nothing was stored.
    void SetUp() override {
        ASSERT_TRUE(addUser(users, "bvrelnik", "bor-geslo", "bor.vrelnik@lumara.si", "Bor Vrelnik"));
        ASSERT_TRUE(addUser(users, "azalovic", "ana-geslo", "ana.zalovic@lumara.si", "Ana Zalovič"));
    }

    const PageTemplates& pages() const { return *pages_; }

    Response registerForm(std::string_view body) {
        TestRequest request("POST", "/register", formHeaders(), std::string(body));
        return registerHandler(request, users, pages());
    }
    Response login(std::string_view body, std::string cookie = {}) {
        TestRequest request("POST", "/login", formHeaders(std::move(cookie)), std::string(body));
        return loginHandler(request, users, sessions, pages());
    }
    Response dashboard(const std::string& target, std::string cookie = {}, std::string method = "GET") {
        Headers headers;
        if (!cookie.empty()) headers.emplace_back("Cookie", std::move(cookie));
        TestRequest request(method, target, headers);
        return dashboardHandler(request, users, sessions, pages());
    }

    // The title may be any text the page must hold; several tests pass a message or an account's
    // full name.
    static void expectPage(const Response& response, std::string_view title) {
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.header("Content-Type"), kHTML);
        EXPECT_TRUE(contains(response.bodyBytes(), title)) << "no " << title;
    }
    // The answer for a method that the login and register handlers don't serve: status 200 and
    // nothing else, not even the headers that pages and redirects carry.
    static void expectEmpty(const Response& response) {
        EXPECT_EQ(response.status, 200);
        EXPECT_TRUE(response.headers.empty());
        EXPECT_TRUE(response.bodyBytes().empty());
    }
    // 303 tells the browser to fetch the new location with GET, so a reload after a form post does
    // not send the form again.
    static void expectRedirect(const Response& response, std::string_view location) {
        EXPECT_EQ(response.status, 303);
        EXPECT_EQ(response.header("Location"), location);
    }

    UserStore users;
    Sessions sessions;

private:
    static PageTemplates* pages_;
};

// A static member that is not inline needs this one definition outside the class; it stays null
// until SetUpTestSuite has loaded the templates.
PageTemplates* HandlersTest::pages_ = nullptr;

TEST_F(HandlersTest, HomeForEveryMethodAndPath) {
    // "BREW" is no standard method and two of the targets name no page, yet all of them get the
    // same home page with status 200.
    for (const char* method : {"GET", "HEAD", "POST", "DELETE", "BREW"}) {
        for (const char* target : {"/", "/favicon.ico", "/no/such/page?x=1"}) {
            SCOPED_TRACE(std::string(method) + " " + target);
            TestRequest request(method, target);
            expectPage(homeHandler(request, pages()), "<title>Lumara - Varno spletno bančništvo</title>");
        }
    }
}

TEST_F(HandlersTest, RegisterAndLoginMethods) {
    TestRequest getRegister("GET", "/register");
    const Response form = registerHandler(getRegister, users, pages());
    expectPage(form, "<title>Lumara - Registracija</title>");
    EXPECT_FALSE(contains(form.bodyBytes(), "alert"));
    TestRequest getLogin("GET", "/login");
    const Response loginPage = loginHandler(getLogin, users, sessions, pages());
    expectPage(loginPage, "<title>Lumara - Prijava</title>");
    EXPECT_FALSE(contains(loginPage.bodyBytes(), "alert"));

    // The bodies are complete and would succeed with POST, so the empty answers and unchanged
    // stores can only come from the method. HEAD is not treated as GET, and lower-case "get" shows
    // that methods are compared with case.
    for (const char* method : {"PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "get"}) {
        SCOPED_TRACE(method);
        TestRequest registerRequest(method, "/register", formHeaders(), "username=x&password=x&email=x&fullName=x");
        expectEmpty(registerHandler(registerRequest, users, pages()));
        TestRequest loginRequest(method, "/login", formHeaders(), "username=bvrelnik&password=bor-geslo");
        expectEmpty(loginHandler(loginRequest, users, sessions, pages()));
    }
    EXPECT_EQ(findUser(users, "x"), nullptr);
    EXPECT_TRUE(sessions.sessions.empty());
}

TEST_F(HandlersTest, RegistrationRefusesAnyEmptyField) {
    // Covers a field left out, a field sent empty and an empty body, which all end in the same
    // message. The unchanged lastID below shows that a refused form does not use up an ID either.
    const char* bodies[] = {
        "password=p&email=e&fullName=f",
        "username=new&email=e&fullName=f",
        "username=new&password=p&fullName=f",
        "username=new&password=p&email=e",
        "username=&password=p&email=e&fullName=f",
        "username=new&password=p&email=e&fullName=",
        "",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        const Response response = registerForm(body);
        expectPage(response, kAllFieldsRequired);
        EXPECT_TRUE(contains(response.bodyBytes(), "alert-error"));
    }
    EXPECT_EQ(findUser(users, "new"), nullptr);
    EXPECT_EQ(users.lastID, 2);
}

TEST_F(HandlersTest, MultipartRegistrationRefusesAnEmptyFieldAndTextGluedToItsClose) {
    // Each part as a client may send it; "\r\n\r\n" then the delimiter at once is an empty value.
    const auto part = [](std::string_view name, std::string_view value) {
        std::string text = "--XyZ\r\nContent-Disposition: form-data; name=\"";
        text.append(name).append("\"\r\n\r\n").append(value);
        return text.append(value.empty() ? "" : "\r\n");
    };
    const std::string fields = part("username", "nova") + part("password", "geslo") + part("email", "e@x.si");
    const std::string bodies[] = {
        // An empty full name: the next part must not become its value.
        part("fullName", "") + part("note", "x") + fields + "--XyZ--\r\n",
        // A whole form whose close has text glued to it: the body gives nothing.
        fields + part("fullName", "Nova") + "--XyZ--" + part("fullName", "Druga"),
    };
    const auto post = [&](const std::string& body) {
        TestRequest request("POST", "/register", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body);
        return registerHandler(request, users, pages());
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        expectPage(post(body), kAllFieldsRequired);
    }
    EXPECT_EQ(findUser(users, "nova"), nullptr);
    EXPECT_EQ(users.lastID, 2);

    // After the close's line end comes the epilogue, which is ignored, a part in it included.
    expectRedirect(post(fields + part("fullName", "Nova") + "--XyZ--\r\n" + part("fullName", "Druga")),
                   "/login?registered=1");
    const auto user = findUser(users, "nova");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->FullName, "Nova");
}

TEST_F(HandlersTest, RegistrationAddsTheAccountAndRedirects) {
    const Response response = registerForm("username=nova&password=geslo&email=nova%40example.si&fullName=+");
    expectRedirect(response, "/login?registered=1");
    const auto user = findUser(users, "nova");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->ID, 3);
    EXPECT_EQ(user->Email, "nova@example.si");
    EXPECT_EQ(user->FullName, " ");  // only empty values are refused
    EXPECT_TRUE(verifyPassword(*user, "geslo"));
}

TEST_F(HandlersTest, DuplicateRegistrationIsRefusedWithoutEcho) {
    const Response response =
        registerForm("username=bvrelnik&password=echo-pass-77&email=echo-mail%40x.si&fullName=Echo+Name+42");
    expectPage(response, kUsernameTaken);
    for (const char* entered : {"echo-pass-77", "echo-mail", "Echo Name 42", "value=\"bvrelnik\""}) {
        SCOPED_TRACE(entered);
        EXPECT_FALSE(contains(response.bodyBytes(), entered));
    }
    const auto stored = findUser(users, "bvrelnik");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->FullName, "Bor Vrelnik");
    EXPECT_EQ(users.lastID, 2);

    const Response empty = registerForm("username=Echo-User-9&password=&email=e&fullName=f");
    EXPECT_FALSE(contains(empty.bodyBytes(), "Echo-User-9"));
}

TEST_F(HandlersTest, RegistrationPastTheBudgetIsUnavailableAndStoresNothing) {
    expectRedirect(registerForm("username=prva&password=geslo&email=p%40x.si&fullName=Prva"), "/login?registered=1");
    users.shares.budget = users.shares.used + 200;  // less than any account costs
    const std::string_view bodies[] = {
        "username=druga&password=geslo&email=d%40x.si&fullName=Druga",
        "username=d&password=g&email=e&fullName=f",
    };
    for (const std::string_view body : bodies) {
        SCOPED_TRACE(body);
        const Response response = registerForm(body);
        EXPECT_EQ(response.status, 503);
        EXPECT_EQ(response.header("Retry-After"), "3600");  // it comes free only with a restart
        EXPECT_EQ(response.header("Content-Type"), kHTML);
        EXPECT_EQ(response.header("Cache-Control"), "no-store");
        EXPECT_TRUE(contains(response.bodyBytes(), "<title>Lumara - Registracija</title>"));
        EXPECT_TRUE(contains(response.bodyBytes(), kRegistrationUnavailable));
        EXPECT_TRUE(contains(response.bodyBytes(), "alert-error"));
        EXPECT_TRUE(response.header("Location").empty());
    }
    EXPECT_EQ(findUser(users, "druga"), nullptr);
    EXPECT_EQ(findUser(users, "d"), nullptr);
    EXPECT_EQ(users.lastID, 3);
    EXPECT_EQ(users.shares.used + 200, users.shares.budget);
    // A name already taken is still told so.
    const Response taken = registerForm("username=prva&password=geslo&email=p%40x.si&fullName=Prva");
    EXPECT_EQ(taken.status, 200);
    EXPECT_TRUE(contains(taken.bodyBytes(), "Uporabniško ime že obstaja!"));

    // Seed-style accounts (addUser) and logins go on as before.
    ASSERT_TRUE(addUser(users, "cetrti", "geslo", "c@x.si", "Četrti"));
    expectRedirect(login("username=prva&password=geslo"), "/dashboard?user=prva");
}

TEST_F(HandlersTest, LoginSuccessMessageOnlyForRegisteredOne) {
    struct Case {
        std::string_view target;
        bool success;
    };
    // The value must be exactly "1" after decoding. "1+" decodes to "1" and a space, "1;" loses
    // the whole pair to the semicolon, and of two values the first counts, so 1 then 0 shows the
    // message while 0 then 1 does not.
    const Case cases[] = {
        {"/login?registered=1", true},     {"/login?registered=1&registered=0", true},
        {"/login?registered=true", false}, {"/login?registered=01", false},
        {"/login?registered=1+", false},   {"/login?registered=0&registered=1", false},
        {"/login?registered=1;", false},   {"/login", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        TestRequest request("GET", std::string(c.target));
        const Response response = loginHandler(request, users, sessions, pages());
        expectPage(response, "<title>Lumara - Prijava</title>");
        EXPECT_EQ(contains(response.bodyBytes(), kRegistered), c.success);
        EXPECT_EQ(contains(response.bodyBytes(), "alert-success"), c.success);
    }
}

TEST_F(HandlersTest, CorrectLoginStartsASessionAndRedirects) {
    const Response response = login("username=bvrelnik&password=bor-geslo");
    expectRedirect(response, "/dashboard?user=bvrelnik");
    EXPECT_TRUE(contains(response.header("Set-Cookie"), "HttpOnly"));
    const std::string cookie = sessionCookie(response);
    ASSERT_TRUE(cookie.starts_with("session=") && cookie.size() > 8) << cookie;

    TestRequest withCookie("GET", "/", {{"Cookie", cookie}});
    EXPECT_TRUE(sessionBelongsTo(sessions, withCookie, "bvrelnik"));
    EXPECT_FALSE(sessionBelongsTo(sessions, withCookie, "azalovic"));
    // The session holds the account's own name, not a copy: logins of an account with a long
    // name must not grow memory by the name's length each.
    ASSERT_EQ(sessions.sessions.size(), 1u);
    const auto user = findUser(users, "bvrelnik");
    ASSERT_TRUE(user);
    EXPECT_EQ(sessions.sessions.begin()->second.account->username.get(), &user->Username);
}

TEST_F(HandlersTest, FailedLoginsLookAlike) {
    const char* bodies[] = {
        "username=bvrelnik&password=wrong",
        "username=bvrelnik&password=",
        "username=bvrelnik",
        "username=nobody&password=bor-geslo",
        "username=BVRELNIK&password=bor-geslo",
        "username=bvrelnik+&password=bor-geslo",
        "username=&password=",
        "",
    };
    std::optional<std::string> first;
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        const std::uint64_t verifiedBefore = hashVerifications();
        const Response response = login(body);
        // One hash verified, whether or not the name exists: its time does not tell either.
        EXPECT_EQ(hashVerifications() - verifiedBefore, 1u);
        expectPage(response, kWrongLogin);
        EXPECT_FALSE(response.header("Set-Cookie").size());
        if (!first) first = std::string(response.bodyBytes());
        EXPECT_EQ(response.bodyBytes(), *first);  // the page does not tell which part was wrong
    }
    EXPECT_TRUE(sessions.sessions.empty());
}

TEST_F(HandlersTest, EveryUsernameReachesItsOwnDashboard) {
    struct Case {
        std::string username;
        std::string location;
    };
    // The expected escapes are in lower-case hex, and a space becomes %20, not '+'. Characters
    // such as '&', '+', '#', '%' and ';' are escaped because they would change how the query is
    // read: left as it is, "a&b+c" would come back as user "a".
    const Case cases[] = {
        {"bor\xc4\x8d", "/dashboard?user=bor%c4%8d"},
        {"a&b+c", "/dashboard?user=a%26b%2bc"},
        {"x#y%z;w", "/dashboard?user=x%23y%25z%3bw"},
        {" lead trail ", "/dashboard?user=%20lead%20trail%20"},
        {"tab\there", "/dashboard?user=tab%09here"},
        {"ana@x.si/a=b?c~\"<>", "/dashboard?user=ana@x.si/a=b?c~\"<>"},  // nothing to escape
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.username);
        ASSERT_TRUE(addUser(users, c.username, "pw", "m@x.si", "Name of " + c.username));
        // Encoding the name lets it survive the form body, so the handler sees the exact bytes of
        // c.username before it builds the Location.
        TestRequest request("POST", "/login", formHeaders(), "username=" + percentEncode(c.username) + "&password=pw");
        const Response response = loginHandler(request, users, sessions, pages());
        expectRedirect(response, c.location);
        // Following the redirect with the new cookie closes the circle: the dashboard decodes the
        // name from the query and must arrive at the account that logged in, or it would redirect
        // to /login.
        const Response page = dashboard(c.location, sessionCookie(response));
        expectPage(page, "Pregled vaših računov");
    }
}

TEST_F(HandlersTest, DashboardShowsTheOwnersDetails) {
    // The name and email hold markup to check the escaping; they are stored as given and escaped
    // when the page is built. This is the third account, which is why the page must show LUM-3.
    ASSERT_TRUE(addUser(users, "markup", "pw", "a&b@x.si", "<b>Ana & \"Bor\"</b>"));
    const std::string cookie = sessionCookie(login("username=markup&password=pw"));
    for (const char* method : {"GET", "POST", "DELETE"}) {
        SCOPED_TRACE(method);
        const Response response = dashboard("/dashboard?user=markup", cookie, method);
        expectPage(response, "<title>🏦 Lumara - Dashboard</title>");
        const std::string_view body = response.bodyBytes();
        EXPECT_TRUE(contains(body, "LUM-3"));
        EXPECT_TRUE(contains(body, "a&amp;b@x.si"));
        EXPECT_TRUE(contains(body, "&lt;b&gt;Ana &amp; &#34;Bor&#34;&lt;/b&gt;"));
        EXPECT_FALSE(contains(body, "<b>Ana"));
        const std::size_t main = body.find("Glavni račun");
        const std::size_t savings = body.find("Varčevalni račun");
        // Both positions are checked against npos first because it is the largest size_t: if only
        // the savings account were missing, the comparison below would still pass.
        ASSERT_NE(main, std::string::npos);
        ASSERT_NE(savings, std::string::npos);
        EXPECT_LT(main, savings);
        for (const char* text : {"SI56 1234 5678 9012 345", "€2,456.78", "SI56 1234 5678 9012 999", "€15,230.45"})
            EXPECT_TRUE(contains(body, text)) << text;
    }
}

TEST_F(HandlersTest, DashboardSendsStrangersToLogin) {
    const std::string borCookie = sessionCookie(login("username=bvrelnik&password=bor-geslo"));
    const std::string anaCookie = sessionCookie(login("username=azalovic&password=ana-geslo"));
    struct Case {
        std::string_view what;
        std::string target, cookie;
    };
    // A request needs a live session and a user parameter that names that session's own account.
    // The last four rows have a valid cookie and fail on the name alone, which is compared with
    // case. All rows get the same redirect, so the answer does not tell whether the account
    // exists.
    const Case cases[] = {
        {"no cookie", "/dashboard?user=bvrelnik", ""},
        {"another account's cookie", "/dashboard?user=bvrelnik", anaCookie},
        {"a made-up cookie", "/dashboard?user=bvrelnik", "session=00112233445566778899aabbccddeeff"},
        {"no user", "/dashboard", borCookie},
        {"empty user", "/dashboard?user=", borCookie},
        {"unknown user", "/dashboard?user=nobody", borCookie},
        {"user in another case", "/dashboard?user=BVRELNIK", borCookie},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectRedirect(dashboard(c.target, c.cookie), "/login");
    }
    // Both sessions still work after the refusals, so a refused request ends no session, not even
    // when its cookie was sent for another account's page.
    expectPage(dashboard("/dashboard?user=bvrelnik", borCookie), "Bor Vrelnik");
    expectPage(dashboard("/dashboard?user=azalovic", anaCookie), "Ana Zalovič");
}

TEST_F(HandlersTest, LogoutEndsTheSession) {
    const std::string cookie = sessionCookie(login("username=bvrelnik&password=bor-geslo"));
    // A second login without a cookie gives the same account a second session, as from another
    // browser.
    const std::string other = sessionCookie(login("username=bvrelnik&password=bor-geslo"));

    TestRequest request("GET", "/logout", {{"Cookie", cookie}});
    const Response response = logoutHandler(request, sessions);
    expectRedirect(response, "/");
    EXPECT_EQ(response.header("Content-Type"), kHTML);
    EXPECT_EQ(response.bodyBytes(), "<a href=\"/\">See Other</a>.\n\n");
    const std::string_view cleared = response.header("Set-Cookie");
    // An empty value with Max-Age=0 makes the browser drop the cookie. The old value is sent again
    // below, which shows that the session is gone from the store as well and not only from the
    // browser.
    EXPECT_TRUE(cleared.starts_with("session=;")) << cleared;
    EXPECT_TRUE(contains(cleared, "Max-Age=0"));

    expectRedirect(dashboard("/dashboard?user=bvrelnik", cookie), "/login");
    expectPage(dashboard("/dashboard?user=bvrelnik", other), "Bor Vrelnik");  // another browser stays in

    // Logging out without a session is no error. This answer to a POST still redirects, but has
    // neither a body nor a Content-Type.
    TestRequest noSession("POST", "/logout");
    const Response again = logoutHandler(noSession, sessions);
    expectRedirect(again, "/");
    EXPECT_TRUE(again.bodyBytes().empty());
    EXPECT_TRUE(again.header("Content-Type").empty());
}

TEST_F(HandlersTest, LoginInTheSameBrowserReplacesItsSession) {
    const std::string first = sessionCookie(login("username=bvrelnik&password=bor-geslo"));
    // The request carries the first cookie, so that session ends when the new one starts.
    // Otherwise the old token would stay valid although the browser has replaced it.
    const std::string second = sessionCookie(login("username=azalovic&password=ana-geslo", first));
    expectRedirect(dashboard("/dashboard?user=bvrelnik", first), "/login");
    expectPage(dashboard("/dashboard?user=azalovic", second), "Ana Zalovič");
}

// ---- How browsers may handle the answers --------------------------------------------------

constexpr std::string_view kPolicy =
    "default-src 'none'; style-src 'self'; img-src 'self' data:; form-action 'self'; frame-ancestors 'none'; "
    "base-uri 'none'";

TEST_F(HandlersTest, PagesAndRedirectsCarryThePageHeadersAndNoStoreWhenPersonal) {
    const std::string cookie = sessionCookie(login("username=bvrelnik&password=bor-geslo"));
    struct Case {
        std::string_view what;
        std::function<Response()> answer;
        int status;
        bool noStore;
    };
    const auto get = [&](std::string target, std::string withCookie = {}) {
        return [this, target, withCookie] {
            Headers headers;
            if (!withCookie.empty()) headers.emplace_back("Cookie", withCookie);
            TestRequest request("GET", target, headers);
            if (target.starts_with("/login")) return loginHandler(request, users, sessions, pages());
            if (target.starts_with("/register")) return registerHandler(request, users, pages());
            if (target.starts_with("/dashboard")) return dashboardHandler(request, users, sessions, pages());
            if (target.starts_with("/logout")) return logoutHandler(request, sessions);
            return homeHandler(request, pages());
        };
    };
    const auto crossSite = [&](std::string_view target, std::string_view body) {
        Headers headers = formHeaders();
        headers.emplace_back("Origin", "https://evil.example");
        TestRequest request("POST", std::string(target), headers, std::string(body));
        return target == "/login" ? loginHandler(request, users, sessions, pages())
                                  : registerHandler(request, users, pages());
    };
    const Case cases[] = {
        {"home", get("/"), 200, false},
        {"home, logged in", get("/", cookie), 200, true},
        {"register form", get("/register"), 200, false},
        {"login form", get("/login"), 200, false},
        {"login form after registering", get("/login?registered=1"), 200, false},
        {"login form, logged in", get("/login", cookie), 200, true},
        {"dashboard", get("/dashboard?user=bvrelnik", cookie), 200, true},
        {"dashboard without a session", get("/dashboard?user=bvrelnik"), 303, false},
        {"dashboard with a stale cookie", get("/dashboard?user=bvrelnik", "session=00"), 303, true},
        {"logout", get("/logout"), 303, false},
        {"logout, logged in", get("/logout", cookie), 303, true},
        {"failed registration", [&] { return registerForm("username=x"); }, 200, true},
        {"registration", [&] { return registerForm("username=n1&password=p&email=e&fullName=f"); }, 303, true},
        {"failed login", [&] { return login("username=bvrelnik&password=wrong"); }, 200, true},
        {"login", [&] { return login("username=bvrelnik&password=bor-geslo"); }, 303, true},
        {"cross-site login", [&] { return crossSite("/login", "username=bvrelnik&password=bor-geslo"); }, 403, true},
        {"cross-site registration", [&] { return crossSite("/register", "username=n2&password=p&email=e&fullName=f"); },
         403, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Response r = c.answer();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
        EXPECT_EQ(r.header("Content-Security-Policy"), kPolicy);
        EXPECT_EQ(r.header("Referrer-Policy"), "same-origin");
        EXPECT_EQ(r.header("Cache-Control"), c.noStore ? "no-store" : "");
    }
}

TEST_F(HandlersTest, CrossSiteFormPostsAreRefusedAndChangeNothing) {
    struct Case {
        std::string_view what;
        Headers headers;
        bool refused;
    };
    const Case cases[] = {
        {"no origin at all", {{"Host", "bank.example"}}, false},
        {"own origin", {{"Host", "bank.example:8080"}, {"Origin", "http://bank.example:8080"}}, false},
        {"same-origin fetch", {{"Host", "h"}, {"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://h"}}, false},
        {"user typed it", {{"Host", "h"}, {"Sec-Fetch-Site", "none"}}, false},
        {"foreign origin", {{"Host", "bank.example"}, {"Origin", "http://evil.example"}}, true},
        {"origin null", {{"Host", "bank.example"}, {"Origin", "null"}}, true},
        {"cross-site fetch", {{"Host", "h"}, {"Sec-Fetch-Site", "cross-site"}}, true},
        {"cross-site fetch, own origin",
         {{"Host", "h"}, {"Origin", "http://h"}, {"Sec-Fetch-Site", "Cross-Site"}},
         true},
        {"another port", {{"Host", "h:8080"}, {"Origin", "http://h:8081"}}, true},
        {"same-site fetch: a sibling sub-domain", {{"Host", "h"}, {"Sec-Fetch-Site", "same-site"}}, true},
        // The browser's word decides, whatever Host a proxy in front sends.
        {"same-origin fetch through a proxy",
         {{"Host", "127.0.0.1:8080"}, {"Origin", "https://bank.example"}, {"Sec-Fetch-Site", "same-origin"}},
         false},
    };
    std::size_t accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool isLogin : {true, false}) {
            Headers headers = formHeaders();
            headers.insert(headers.end(), c.headers.begin(), c.headers.end());
            const std::string name = "csrf" + std::to_string(users.lastID + 1);
            TestRequest request("POST", isLogin ? "/login" : "/register", headers,
                                isLogin ? "username=bvrelnik&password=bor-geslo"
                                        : "username=" + name + "&password=p&email=e&fullName=f");
            const Response r =
                isLogin ? loginHandler(request, users, sessions, pages()) : registerHandler(request, users, pages());
            if (!c.refused) {
                EXPECT_EQ(r.status, 303);
                accepted += isLogin ? 1 : 0;
                continue;
            }
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.header("Content-Type"), kHTML);
            EXPECT_EQ(r.header("Cache-Control"), "no-store");
            EXPECT_EQ(r.bodyBytes(), renderPage(pages(), "refused.html", PageData{}));
            EXPECT_TRUE(r.header("Set-Cookie").empty());
            EXPECT_EQ(findUser(users, name), nullptr);
        }
        EXPECT_EQ(sessions.sessions.size(), accepted);  // a refused login starts no session
    }
}

TEST_F(HandlersTest, ARefusedLoginLeavesTheBrowsersSessionAlone) {
    const std::string cookie = sessionCookie(login("username=bvrelnik&password=bor-geslo"));
    Headers headers = formHeaders(cookie);
    headers.emplace_back("Origin", "https://evil.example");
    TestRequest request("POST", "/login", headers, "username=azalovic&password=ana-geslo");
    EXPECT_EQ(loginHandler(request, users, sessions, pages()).status, 403);
    EXPECT_TRUE(sessionBelongsTo(sessions, TestRequest("GET", "/", {{"Cookie", cookie}}), "bvrelnik"));
    EXPECT_EQ(sessions.sessions.size(), 1u);
}

TEST_F(HandlersTest, BehindAProxyOnThisMachine) {
    // nginx in front: Host names the upstream, the forwarding headers the browser's address.
    const Headers proxied{{"Host", "127.0.0.1:8080"},
                          {"X-Forwarded-Host", "bank.example:8443"},
                          {"X-Forwarded-Proto", "https"},
                          {"Origin", "https://bank.example:8443"}};
    // Only the peer differs between the two calls, so a different result must come from whether
    // the sender is on this machine.
    const auto post = [&](test::Peer peer) {
        Headers headers = formHeaders();
        headers.insert(headers.end(), proxied.begin(), proxied.end());
        TestRequest request("POST", "/login", headers, "username=bvrelnik&password=bor-geslo", peer);
        return loginHandler(request, users, sessions, pages());
    };
    const Response response = post(test::Peer::loopback);
    expectRedirect(response, "/dashboard?user=bvrelnik");
    // X-Forwarded-Proto says that the browser used https, so the session cookie is marked Secure.
    EXPECT_TRUE(response.header("Set-Cookie").ends_with("; Secure")) << response.header("Set-Cookie");

    // Logout gets the proxy headers as well, because its clearing cookie is marked Secure on the
    // same grounds.
    Headers withCookie = proxied;
    withCookie.emplace_back("Cookie", sessionCookie(response));
    TestRequest logout("GET", "/logout", withCookie, {}, test::Peer::loopback);
    const Response loggedOut = logoutHandler(logout, sessions);
    EXPECT_EQ(loggedOut.header("Set-Cookie"), "session=; Path=/; Max-Age=0; HttpOnly; Secure");
    EXPECT_TRUE(sessions.sessions.empty());

    // From any other peer the forwarding headers count for nothing: the Origin is not Host's.
    EXPECT_EQ(post(test::Peer::remote).status, 403);
    // The store has been empty since the logout above, so this shows that the refused login added
    // nothing.
    EXPECT_TRUE(sessions.sessions.empty());
}

TEST_F(HandlersTest, AnotherSessionCookieBeforeTheBrowsersOwnDoesNotLockItOut) {
    const std::string own = sessionCookie(login("username=bvrelnik&password=bor-geslo"));
    // Set by another service on this host name for a narrower path, so sent first.
    const std::string planted = "session=00112233445566778899aabbccddeeff";
    expectPage(dashboard("/dashboard?user=bvrelnik", planted + "; " + own), "Bor Vrelnik");
    const Response again = login("username=bvrelnik&password=bor-geslo", planted + "; " + own);
    expectRedirect(again, "/dashboard?user=bvrelnik");
    expectRedirect(dashboard("/dashboard?user=bvrelnik", planted + "; " + own), "/login");  // ended by the login
    expectPage(dashboard("/dashboard?user=bvrelnik", planted + "; " + sessionCookie(again)), "Bor Vrelnik");

    // Another account's live session sent first: each account finds its own.
    const std::string ana = sessionCookie(login("username=azalovic&password=ana-geslo"));
    const std::string both = ana + "; " + planted + "; " + sessionCookie(again);
    expectPage(dashboard("/dashboard?user=bvrelnik", both), "Bor Vrelnik");
    expectPage(dashboard("/dashboard?user=azalovic", both), "Ana Zalovič");
}

// The time that the sessions see in the next test. It is at namespace scope so that a lambda
// without captures can read it, and the test moves it by hand instead of waiting.
std::chrono::steady_clock::time_point sessionClockNow{};

TEST_F(HandlersTest, AnExpiredSessionIsSentToLogin) {
    // Set before the login, so that the start of the session is taken from the same clock as the
    // later checks.
    sessions.clock = [] { return sessionClockNow; };
    const std::string cookie = sessionCookie(login("username=bvrelnik&password=bor-geslo"));
    // One second short of the idle limit, the session must still be accepted.
    sessionClockNow += kSessionIdleLimit - std::chrono::seconds(1);
    expectPage(dashboard("/dashboard?user=bvrelnik", cookie), "Bor Vrelnik");
    // Exactly the idle limit has now passed since the last visit, so a gap of that length must
    // already count as expired, even if that visit renewed the session.
    sessionClockNow += kSessionIdleLimit;
    expectRedirect(dashboard("/dashboard?user=bvrelnik", cookie), "/login");
}

}  // namespace
}  // namespace lumara
