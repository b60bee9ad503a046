// The web bank over HTTP against the real executable: routes, forms, sessions and redirects.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/http/url.h"
#include "server/io/http_server.h"
#include "support/child_process.h"
#include "support/http_client.h"

namespace lumara::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kURLEncoded = "application/x-www-form-urlencoded";
// The fixture hands these two to the server through its environment, so the tests can log in to
// the demo accounts: bvrelnik takes the first, azalovic the second.
constexpr std::string_view kBorPassword = "bor-demo-geslo";
constexpr std::string_view kAnaPassword = "ana-demo-geslo";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// "session=TOKEN" from a reply's Set-Cookie, ready for a Cookie header; empty when none.
std::string sessionCookie(const HTTPReply& reply) {
    const std::string line = reply.setCookie("session");
    // A logout's cleared cookie has an empty value and counts as no cookie. Otherwise the text up
    // to the first ';' is kept: "session=abc; Path=/" gives "session=abc". An empty line has no
    // ';', so substr(0, npos) returns it empty.
    if (line.starts_with("session=;")) return {};
    return line.substr(0, line.find(';'));
}

// One server process serves the whole suite, so an account registered in one test still exists in
// the tests after it. A new test therefore has to register names that no other test uses, and must
// not count on a fresh log or an empty account list. The helpers build on one another:
// registerAccount and login go through postForm, which like get goes through request.
class PagesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Crossing the rate limit ends the server process, which would fail every test that
        // follows. The limit is set far above what this suite sends in a second.
        server_ = new RunningServer(startServer(
            {"--rate-limit", "1000000"},
            {{"DEMO_PASSWORD_1", std::string(kBorPassword)}, {"DEMO_PASSWORD_2", std::string(kAnaPassword)}}));
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // Valid only between SetUpTestSuite and TearDownTestSuite; outside them server_ is null.
    static std::uint16_t port() { return server_->port; }

    static HTTPReply request(std::string_view method, std::string_view target, Headers headers = {},
                             std::string_view body = {}) {
        auto reply = httpRequest(port(), method, target, std::move(headers), body);
        if (!reply) {
            // A function that returns a value cannot use the ASSERT macros, which return nothing.
            // The failure is recorded here and an empty reply handed back, so the caller's own
            // checks fail too instead of reading an absent reply.
            ADD_FAILURE() << "no reply to " << method << " " << target;
            return {};
        }
        return *reply;
    }
    // The cookie is the whole "name=value" pair as sessionCookie returns it. An empty one sends no
    // Cookie header at all, rather than an empty header.
    static HTTPReply get(std::string_view target, std::string cookie = {}) {
        Headers headers;
        if (!cookie.empty()) headers.emplace_back("Cookie", std::move(cookie));
        return request("GET", target, std::move(headers));
    }
    // The body goes out as given, so the caller encodes it, with encodeForm or percentEncode.
    // Tests of malformed forms rely on this to send broken pairs untouched.
    static HTTPReply postForm(std::string_view target, std::string_view body, std::string cookie = {}) {
        Headers headers{{"Content-Type", std::string(kURLEncoded)}};
        if (!cookie.empty()) headers.emplace_back("Cookie", std::move(cookie));
        return request("POST", target, std::move(headers), body);
    }
    // The e-mail is fixed because registration refuses an empty field, though no caller cares
    // about its value.
    static HTTPReply registerAccount(const std::string& username, const std::string& password,
                                     const std::string& fullName = "Test Uporabnik") {
        return postForm("/register", encodeForm({{"username", username},
                                                 {"password", password},
                                                 {"email", "test@example.si"},
                                                 {"fullName", fullName}}));
    }
    static HTTPReply login(const std::string& username, const std::string& password) {
        return postForm("/login", encodeForm({{"username", username}, {"password", password}}));
    }

    // Both checks are non-fatal, so the calling test goes on after a mismatch. A failure is
    // reported at these lines, which is why callers that loop over cases set a SCOPED_TRACE.
    static void expectRedirect(const HTTPReply& reply, std::string_view location) {
        EXPECT_EQ(reply.status, 303);
        EXPECT_EQ(reply.header("Location"), location);
    }

private:
    static RunningServer* server_;
};

RunningServer* PagesTest::server_ = nullptr;

// Requests here carry no cookie and no body. An unknown path gives the home page whatever the
// method, and "/registerx" shows that a route is matched whole, not by its beginning. The form
// routes show their page for GET and give an empty 200 for the other methods listed; POST to them
// is left to the form tests below.
TEST_F(PagesTest, MethodsPerRoute) {
    enum class Expect { home, registerPage, loginPage, empty, toLogin, toHome };
    struct Case {
        std::string_view method, target;
        Expect expect;
    };
    const Case cases[] = {
        {"GET", "/", Expect::home},
        {"POST", "/", Expect::home},
        {"DELETE", "/", Expect::home},
        {"GET", "/favicon.ico", Expect::home},
        {"GET", "/no/such/page?x=1", Expect::home},
        {"PUT", "/registerx", Expect::home},
        {"GET", "/register", Expect::registerPage},
        {"PUT", "/register", Expect::empty},
        {"DELETE", "/register", Expect::empty},
        {"PATCH", "/register", Expect::empty},
        {"GET", "/login", Expect::loginPage},
        {"PUT", "/login", Expect::empty},
        {"DELETE", "/login", Expect::empty},
        {"OPTIONS", "/login", Expect::empty},
        {"GET", "/dashboard", Expect::toLogin},
        {"POST", "/dashboard", Expect::toLogin},
        {"DELETE", "/dashboard?user=bvrelnik", Expect::toLogin},
        {"GET", "/logout", Expect::toHome},
        {"POST", "/logout", Expect::toHome},
        {"PUT", "/logout", Expect::toHome},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        const HTTPReply reply = request(c.method, c.target);
        switch (c.expect) {
            case Expect::home:
            case Expect::registerPage:
            case Expect::loginPage: {
                // The three pages share status and content type, so the title is what tells them
                // apart.
                const std::string_view title =
                    c.expect == Expect::home           ? "<title>Lumara - Varno spletno bančništvo</title>"
                    : c.expect == Expect::registerPage ? "<title>Lumara - Registracija</title>"
                                                       : "<title>Lumara - Prijava</title>";
                EXPECT_EQ(reply.status, 200);
                EXPECT_EQ(reply.header("Content-Type"), kHTML);
                EXPECT_TRUE(contains(reply.body, title));
                break;
            }
            case Expect::empty:
                EXPECT_EQ(reply.status, 200);
                EXPECT_TRUE(reply.body.empty());
                // The empty answer must also carry no type and no target, so that neither a page
                // nor a redirect can pass for it.
                EXPECT_FALSE(reply.hasHeader("Content-Type"));
                EXPECT_FALSE(reply.hasHeader("Location"));
                break;
            case Expect::toLogin: expectRedirect(reply, "/login"); break;
            case Expect::toHome: expectRedirect(reply, "/"); break;
        }
    }
}

// A redirect's body depends on the method: GET gets a short HTML link, HEAD the same Content-Type
// without the body, and the other methods neither type nor body.
TEST_F(PagesTest, RedirectBodyPerMethod) {
    const HTTPReply getReply = request("GET", "/dashboard");
    expectRedirect(getReply, "/login");
    EXPECT_EQ(getReply.header("Content-Type"), kHTML);
    EXPECT_EQ(getReply.body, "<a href=\"/login\">See Other</a>.\n\n");

    // HEAD goes over a raw connection because the reader has to be told which method it is reading
    // a reply to: a HEAD reply ends after its headers, whatever they say about a body.
    auto head = std::make_unique<Connection>(port());
    ASSERT_TRUE(head->send("HEAD /dashboard HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const auto headReply = head->readReply(ReplyTo::head);
    ASSERT_TRUE(headReply);
    expectRedirect(*headReply, "/login");
    EXPECT_EQ(headReply->header("Content-Type"), kHTML);
    EXPECT_FALSE(headReply->hasHeader("Content-Length"));
    EXPECT_TRUE(headReply->body.empty());

    for (const char* method : {"POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        const HTTPReply reply = request(method, "/logout");
        expectRedirect(reply, "/");
        EXPECT_FALSE(reply.hasHeader("Content-Type"));
        EXPECT_TRUE(reply.body.empty());
    }
}

TEST_F(PagesTest, RegistrationOutcomes) {
    const Fields complete = {{"username", "reg-new"}, {"password", "geslo"}, {"email", "r@x.si"}, {"fullName", "R N"}};
    for (std::size_t missing = 0; missing < complete.size(); ++missing) {
        SCOPED_TRACE(complete[missing].first);
        Fields fields = complete;
        // The field stays in the form with an empty value, such as "password=", while the other
        // three are filled, so each round fails for one field alone.
        fields[missing].second.clear();
        const HTTPReply reply = postForm("/register", encodeForm(fields));
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(contains(reply.body, "Vsa polja so obvezna!"));
    }
    // Nothing was added: the name cannot log in.
    EXPECT_TRUE(contains(login("reg-new", "geslo").body, "Napačno uporabniško ime ali geslo!"));

    // This works only if the four refused attempts above left the name free.
    const HTTPReply added = registerAccount("reg-new", "geslo");
    expectRedirect(added, "/login?registered=1");
    EXPECT_EQ(added.body, "");  // a POST's redirect has no body

    // The second attempt brings another password. The login after it, with the first password,
    // shows that the refused registration did not overwrite the account.
    const HTTPReply duplicate = registerAccount("reg-new", "other");
    EXPECT_EQ(duplicate.status, 200);
    EXPECT_TRUE(contains(duplicate.body, "Uporabniško ime že obstaja!"));
    expectRedirect(login("reg-new", "geslo"), "/dashboard?user=reg-new");  // the first password holds
}

// Only an empty value counts as missing. Values are not trimmed first, so a single space passes as
// a name.
TEST_F(PagesTest, FullNameOfOneSpaceIsAccepted) {
    expectRedirect(registerAccount("reg-space", "geslo", " "), "/login?registered=1");
}

TEST_F(PagesTest, RefusedRegistrationEchoesNothing) {
    // The empty full name makes this fail the check for missing fields. The second form below is
    // complete but uses a demo account's name, so it is refused for the name instead; both ways of
    // refusing must keep the entered values out of the page.
    const HTTPReply reply = postForm("/register", encodeForm({{"username", "echo-user-31"},
                                                              {"password", "echo-secret-31"},
                                                              {"email", "echo-mail-31@x.si"},
                                                              {"fullName", ""}}));
    EXPECT_TRUE(contains(reply.body, "Vsa polja so obvezna!"));
    // The e-mail is searched for without its domain, so it would be found even if the page had
    // escaped the '@'.
    for (const char* entered : {"echo-user-31", "echo-secret-31", "echo-mail-31"})
        EXPECT_FALSE(contains(reply.body, entered));

    const HTTPReply taken = postForm("/register", encodeForm({{"username", "bvrelnik"},
                                                              {"password", "echo-secret-32"},
                                                              {"email", "echo-mail-32@x.si"},
                                                              {"fullName", "Echo Name 32"}}));
    EXPECT_TRUE(contains(taken.body, "Uporabniško ime že obstaja!"));
    // The taken username is looked for as the value of an input, the form in which a refilled
    // field would show it.
    for (const char* entered : {"echo-secret-32", "echo-mail-32", "Echo Name 32", "value=\"bvrelnik\""})
        EXPECT_FALSE(contains(taken.body, entered));
}

// The query is decoded before the comparison, so "%31" counts as "1". The name is case-sensitive,
// and "1;" fails because a pair holding a semicolon is dropped, as FormValueSources shows for
// forms.
TEST_F(PagesTest, RegisteredMessageOnlyForOne) {
    const std::string_view message = "Registracija je bila uspešna! Sedaj se lahko prijavite.";
    struct Case {
        std::string_view target;
        bool shown;
    };
    const Case cases[] = {
        {"/login?registered=1", true},     {"/login?registered=%31", true},
        {"/login?registered=true", false}, {"/login?registered=2", false},
        {"/login?registered=", false},     {"/login?registered=1;", false},
        {"/login?Registered=1", false},    {"/login", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const HTTPReply reply = get(c.target);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(contains(reply.body, message), c.shown);
    }
}

TEST_F(PagesTest, CorrectLoginSetsTheCookieAndRedirects) {
    const HTTPReply reply = login("bvrelnik", std::string(kBorPassword));
    expectRedirect(reply, "/dashboard?user=bvrelnik");
    const std::string setCookie = reply.header("Set-Cookie");
    EXPECT_TRUE(setCookie.starts_with("session=")) << setCookie;
    EXPECT_TRUE(contains(setCookie, "Path=/"));
    EXPECT_TRUE(contains(setCookie, "HttpOnly"));
    // Without Expires or Max-Age the browser drops the cookie when its own session ends.
    EXPECT_FALSE(contains(setCookie, "Expires"));
    EXPECT_FALSE(contains(setCookie, "Max-Age"));

    const HTTPReply dashboard = get("/dashboard?user=bvrelnik", sessionCookie(reply));
    EXPECT_EQ(dashboard.status, 200);
    EXPECT_EQ(dashboard.header("Content-Type"), kHTML);
    for (const char* text : {"Bor Vrelnik", "LUM-1", "Glavni račun", "€15,230.45"})
        EXPECT_TRUE(contains(dashboard.body, text)) << text;

    const HTTPReply wrong = login("bvrelnik", "not-the-password");
    EXPECT_EQ(wrong.status, 200);
    EXPECT_TRUE(contains(wrong.body, "Napačno uporabniško ime ali geslo!"));
    EXPECT_FALSE(wrong.hasHeader("Set-Cookie"));
}

// The dashboard opens only when the cookie belongs to a live session and the user in the query is
// that session's account. Each refused case breaks one of these, and all get the same redirect, so
// the answer does not tell which check failed.
TEST_F(PagesTest, DashboardOnlyForTheSessionsOwner) {
    const std::string bor = sessionCookie(login("bvrelnik", std::string(kBorPassword)));
    const std::string ana = sessionCookie(login("azalovic", std::string(kAnaPassword)));
    // With an empty cookie get would send no Cookie header, and the refused cases below would pass
    // for the wrong reason.
    ASSERT_FALSE(bor.empty());
    ASSERT_FALSE(ana.empty());
    struct Case {
        std::string_view what, target;
        std::string cookie;
    };
    const Case cases[] = {
        {"no cookie", "/dashboard?user=bvrelnik", ""},
        {"another account's cookie", "/dashboard?user=bvrelnik", ana},
        {"a made-up cookie", "/dashboard?user=bvrelnik", "session=deadbeefdeadbeefdeadbeefdeadbeef"},
        {"no user", "/dashboard", bor},
        {"unknown user", "/dashboard?user=nobody", bor},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectRedirect(get(c.target, c.cookie), "/login");
    }
    // The counterpart to the refusals: the cookie refused for bvrelnik above does open its own
    // account.
    EXPECT_EQ(get("/dashboard?user=azalovic", ana).status, 200);
}

TEST_F(PagesTest, LogoutSendsTheBrowserBackToLogin) {
    const std::string cookie = sessionCookie(login("azalovic", std::string(kAnaPassword)));
    // Proves that the cookie worked before the logout; without this the last redirect would prove
    // nothing.
    ASSERT_EQ(get("/dashboard?user=azalovic", cookie).status, 200);

    const HTTPReply out = get("/logout", cookie);
    expectRedirect(out, "/");
    const std::string cleared = out.header("Set-Cookie");
    EXPECT_TRUE(cleared.starts_with("session=;")) << cleared;
    EXPECT_TRUE(contains(cleared, "Max-Age=0"));
    // The client sends the old cookie again, as if it had ignored the clearing header. It must be
    // refused, so the session has to end on the server and not just in the browser.
    expectRedirect(get("/dashboard?user=azalovic", cookie), "/login");
}

// These names hold characters with a meaning of their own in a URL. In "a&b+c" a bare '&' would
// cut the user short at "a" and a bare '+' would be read as a space, so the Location carries %26
// and %2b. Bytes outside ASCII are escaped one by one: c4 8d becomes %c4%8d.
TEST_F(PagesTest, EveryUsernameReachesItsDashboard) {
    struct Case {
        std::string username, location;
    };
    const Case cases[] = {
        {"mojca\xc4\x8d", "/dashboard?user=mojca%c4%8d"},
        {"a&b+c", "/dashboard?user=a%26b%2bc"},
        {"h#p%s;q r", "/dashboard?user=h%23p%25s%3bq%20r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.username);
        expectRedirect(registerAccount(c.username, "geslo", "Ime " + c.username), "/login?registered=1");
        const HTTPReply reply = login(c.username, "geslo");
        expectRedirect(reply, c.location);
        // The Location is requested exactly as received, so the test covers the way back too: the
        // server must decode it to the name the session belongs to.
        const HTTPReply dashboard = get(c.location, sessionCookie(reply));
        EXPECT_EQ(dashboard.status, 200);
        EXPECT_TRUE(contains(dashboard.body, "Pregled vaših računov"));
    }
}

// Body values stand before query values and the first value of a name wins. A pair with a
// semicolon or a bad escape is dropped whole, as if it had not been sent.
TEST_F(PagesTest, FormValueSources) {
    const std::string password = percentEncode(kBorPassword);
    struct Case {
        std::string_view what;
        std::string target, body;
        bool loggedIn;
    };
    // The password is bvrelnik's throughout, so a login succeeds only if that username is the one
    // picked. In the semicolon case "username=azalovic;x" is dropped and the later bvrelnik
    // becomes the first value; with "username=bvrelnik;" alone no username is left. In "bvrelnik+"
    // the plus decodes to a space, which makes it another name.
    const Case cases[] = {
        {"all from the body", "/login", "username=bvrelnik&password=" + password, true},
        {"the query when the body lacks them", "/login?username=bvrelnik&password=" + password, "", true},
        {"mixed", "/login?password=" + password, "username=bvrelnik", true},
        {"the body wins over the query", "/login?username=azalovic", "username=bvrelnik&password=" + password, true},
        {"first value wins", "/login", "username=bvrelnik&username=azalovic&password=" + password, true},
        {"a semicolon pair is dropped", "/login", "username=azalovic;x&username=bvrelnik&password=" + password, true},
        {"only a semicolon pair", "/login", "username=bvrelnik;&password=" + password, false},
        {"a bad escape is dropped", "/login", "username=bvrelnik%g&password=" + password, false},
        {"no trimming", "/login", "username=bvrelnik+&password=" + password, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HTTPReply reply = postForm(c.target, c.body);
        if (c.loggedIn) {
            expectRedirect(reply, "/dashboard?user=bvrelnik");
        } else {
            EXPECT_EQ(reply.status, 200);
            EXPECT_TRUE(contains(reply.body, "Napačno uporabniško ime ali geslo!"));
        }
    }
}

TEST_F(PagesTest, MultipartFormsCount) {
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\nbvrelnik\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n" +
        std::string(kBorPassword) + "\r\n--XyZ--\r\n";
    const Headers multipart{{"Content-Type", "multipart/form-data; boundary=XyZ"}};
    expectRedirect(request("POST", "/login", multipart, body), "/dashboard?user=bvrelnik");

    // The last 9 bytes are the closing "--XyZ--" and its line break, so the password part has no
    // end. That body does not log in by itself, but the values in the query still count, as the
    // next request shows.
    const std::string cut = body.substr(0, body.size() - 9);
    EXPECT_TRUE(contains(request("POST", "/login", multipart, cut).body, "Napačno uporabniško ime ali geslo!"));
    expectRedirect(request("POST", "/login?username=bvrelnik&password=" + percentEncode(kBorPassword), multipart, cut),
                   "/dashboard?user=bvrelnik");
}

// Fields after a chunked body are trailers, not headers: a Content-Type there does not make
// the body a form. A long trailer also must not disturb the request already read.
TEST_F(PagesTest, TrailerFieldsAreNoHeaders) {
    const std::string form = "username=bvrelnik&password=" + std::string(kBorPassword);
    std::ostringstream chunk;
    // A chunk's size is written in hexadecimal: this form has 41 bytes, so the line reads 29. The
    // text stops after the zero-size last chunk, and each request below adds what must follow it:
    // trailer fields and an empty line, or the empty line alone.
    chunk << std::hex << form.size() << "\r\n" << form << "\r\n0\r\n";
    const std::string trailer =
        "Content-Type: " + std::string(kURLEncoded) + "\r\nX-Filler: " + std::string(8192, 'a') + "\r\n";
    const std::string start = "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n";
    Connection connection(port());
    // Both requests go out in one send on one connection. The second reply comes out right only if
    // the server reads the first trailer exactly to its end and starts the next request at the
    // following byte.
    ASSERT_TRUE(connection.send(start + "\r\n" + chunk.str() + trailer + "\r\n" + start +
                                "Content-Type: " + std::string(kURLEncoded) + "\r\n\r\n" + chunk.str() + "\r\n"));
    const auto asTrailer = connection.readReply();
    ASSERT_TRUE(asTrailer);
    // With no Content-Type among the headers the body is not read as a form, so the right password
    // inside it is not seen.
    EXPECT_EQ(asTrailer->status, 200);
    EXPECT_TRUE(contains(asTrailer->body, "Napačno uporabniško ime ali geslo!"));
    const auto asHeader = connection.readReply();
    ASSERT_TRUE(asHeader);
    expectRedirect(*asHeader, "/dashboard?user=bvrelnik");
}

// Password hashes run on the worker pool: while a queue of logins hashes, several rounds deep
// on every worker, the stylesheet is answered before that queue drains. Had a hash held an I/O
// thread, the stylesheet would wait behind the logins. The wait is printed for the record.
TEST_F(PagesTest, StylesheetIsServedWhileLoginsHash) {
    // Four per hashing worker (the server has one per CPU it may use, as this test does): all
    // find a place in the pool's queue.
    const int logins = 4 * static_cast<int>(usableCPUCount());
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < logins; ++i) {
        clients.emplace_back([&, i] {
            const auto reply = httpRequest(port(), "POST", "/login", {{"Content-Type", std::string(kURLEncoded)}},
                                           i % 2 ? "username=bvrelnik&password=wrong" : "username=nobody&password=x");
            // Both kinds of login are wrong and end in a 200 page, so a lost connection or any
            // other status leaves the count short of the total checked below.
            if (reply && reply->status == 200) ++answered;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the hashes begin
    const auto before = std::chrono::steady_clock::now();
    const auto css = httpRequest(port(), "GET", "/static/style.css");
    const auto cssTime = std::chrono::steady_clock::now() - before;
    // Read before the join, since afterwards every login has been answered and the number would
    // say nothing about the order.
    const int answeredBeforeCSS = answered.load();
    // The threads are joined before the first ASSERT: a fatal failure returns from the test, and
    // destroying a thread that is still joinable ends the whole test program.
    for (auto& thread : clients) thread.join();

    ASSERT_TRUE(css);
    EXPECT_EQ(css->status, 200);
    EXPECT_LT(answeredBeforeCSS, logins) << "the stylesheet waited until every login was answered";
    EXPECT_EQ(answered.load(), logins);
    const auto ms = std::chrono::duration<double, std::milli>(cssTime).count();
    std::cout << "[ figures  ] stylesheet " << ms << " ms while " << logins - answeredBeforeCSS << " of " << logins
              << " logins were still hashing\n";
    RecordProperty("stylesheet_ms", std::to_string(ms));
}

TEST_F(PagesTest, PageHeadersAndCrossSiteFormPosts) {
    const std::string ownOrigin = "http://localhost";  // the test client sends "Host: localhost"
    const std::string body = "username=bvrelnik&password=" + std::string(kBorPassword);
    Headers foreign{{"Content-Type", std::string(kURLEncoded)}, {"Origin", "http://evil.example"}};
    // The username and password are right, so the 403 and the missing cookie can come only from
    // the foreign Origin.
    const HTTPReply refused = request("POST", "/login", foreign, body);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(refused.body.find("<title>Lumara - Zavrnjeno</title>"), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("<a href=\"/\">"), std::string::npos);
    EXPECT_EQ(refused.header("Cache-Control"), "no-store");
    EXPECT_FALSE(refused.hasHeader("Set-Cookie"));
    // No Origin is sent here: Sec-Fetch-Site alone is enough for the refusal.
    EXPECT_EQ(
        request("POST", "/login", {{"Content-Type", std::string(kURLEncoded)}, {"Sec-Fetch-Site", "cross-site"}}, body)
            .status,
        403);

    const HTTPReply accepted =
        request("POST", "/login", {{"Content-Type", std::string(kURLEncoded)}, {"Origin", ownOrigin}}, body);
    expectRedirect(accepted, "/dashboard?user=bvrelnik");
    EXPECT_EQ(accepted.header("Cache-Control"), "no-store");
    const std::string cookie = sessionCookie(accepted);

    // The list mixes public pages, a private page, a redirect and the refusal, because the
    // protective headers must not depend on the kind of answer.
    for (const HTTPReply& page :
         {get("/"), get("/login"), get("/dashboard?user=bvrelnik", cookie), get("/static"), refused}) {
        SCOPED_TRACE(page.statusLine);
        EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
        EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(page.header("Referrer-Policy"), "same-origin");
        EXPECT_TRUE(page.header("Content-Security-Policy").starts_with("default-src 'none'"));
    }
    // Caching differs by content: the account page must not be stored, the home page says nothing
    // about it, and the stylesheet may be kept publicly even when the request carries a session
    // cookie.
    EXPECT_EQ(get("/dashboard?user=bvrelnik", cookie).header("Cache-Control"), "no-store");
    EXPECT_FALSE(get("/").hasHeader("Cache-Control"));
    const HTTPReply css = get("/static/style.css", cookie);
    EXPECT_EQ(css.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(css.header("Cache-Control"), "public, max-age=3600");  // not fetched again with every page
}

TEST_F(PagesTest, BehindAProxyOnThisMachine) {
    // This test's client is on loopback, as nginx in front of the server would be: Host names
    // the upstream, the forwarding headers what the browser used.
    const std::string body = "username=bvrelnik&password=" + std::string(kBorPassword);
    // The Origin matches the forwarded host, port included, and not the Host header, which is
    // "localhost". The login passes only if the server takes X-Forwarded-Host as the address the
    // browser used.
    const Headers proxied{{"Content-Type", std::string(kURLEncoded)},
                          {"X-Forwarded-Host", "bank.example:8443"},
                          {"X-Forwarded-Proto", "https"},
                          {"Origin", "https://bank.example:8443"}};
    const HTTPReply accepted = request("POST", "/login", proxied, body);
    expectRedirect(accepted, "/dashboard?user=bvrelnik");
    const std::vector<std::string> setCookie = accepted.headerValues("Set-Cookie");
    ASSERT_EQ(setCookie.size(), 1u);
    // Secure comes from X-Forwarded-Proto, since the connection to the server itself is plain
    // HTTP.
    EXPECT_TRUE(setCookie[0].ends_with("; Path=/; HttpOnly; SameSite=Lax; Secure")) << setCookie[0];
    const std::string cookie = sessionCookie(accepted);
    // A browser would hold a Secure cookie back on plain HTTP; this client sends whatever header
    // it is given.
    EXPECT_EQ(get("/dashboard?user=bvrelnik", cookie).status, 200);

    // Logout gets the same forwarding headers, so that the clearing cookie is marked Secure like
    // the one it replaces.
    Headers logout = proxied;
    logout.emplace_back("Cookie", cookie);
    const HTTPReply loggedOut = request("GET", "/logout", logout);
    EXPECT_EQ(loggedOut.header("Set-Cookie"), "session=; Path=/; Max-Age=0; HttpOnly; Secure");
    expectRedirect(get("/dashboard?user=bvrelnik", cookie), "/login");

    // Where the browser says the post is its own site's, Host need not match the Origin.
    const HTTPReply sameOrigin = request("POST", "/login",
                                         {{"Content-Type", std::string(kURLEncoded)},
                                          {"Origin", "https://bank.example"},
                                          {"Sec-Fetch-Site", "same-origin"}},
                                         body);
    expectRedirect(sameOrigin, "/dashboard?user=bvrelnik");
    EXPECT_FALSE(sessionCookie(sameOrigin).empty());
}

// This test starts its own server because the shared one also receives refused posts from other
// tests. Their warnings would add to the log, or use up the one line a minute before this test
// begins.
TEST(PagesLogTest, ARefusedFormPostIsLoggedOnceAMinute) {
    RunningServer server = startServer({"--rate-limit", "1000000"});
    const std::string line =
        "Warning: cross-site form post refused: Origin \"https://bank.example\", Host \"localhost\"\n";
    for (int i = 0; i < 2; ++i) {
        const auto refused =
            httpRequest(server.port, "POST", "/login",
                        {{"Content-Type", std::string(kURLEncoded)}, {"Origin", "https://bank.example"}},
                        "username=bvrelnik&password=x");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 403);
    }
    ASSERT_TRUE(server.process->waitForErr(line)) << server.process->err();

    // The rate report is logged once a second while requests come. The second report after the
    // first refusal's line was queued well after the second refusal was answered: had that
    // refusal logged a line, the line would stand before it.
    constexpr std::string_view kReport = " packets/sec (limit: 1000000)";
    // Returns the position just past the first report found at or after `from`, so that passing
    // the result back in finds the next report and not the same one. It gives up with npos after
    // 100 tries, at least 5 seconds.
    const auto reportAfter = [&server, kReport](std::size_t from) {
        for (int i = 0; i < 100; ++i) {
            EXPECT_TRUE(httpRequest(server.port, "GET", "/"));  // something for the next report to count
            const std::size_t at = server.process->err().find(kReport, from);
            if (at != std::string::npos) return at + kReport.size();
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "no rate report: " << server.process->err();
        return std::string::npos;
    };
    // The search starts at the refusal's line, so reports logged before it do not count.
    const std::size_t first = reportAfter(server.process->err().find(line));
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(reportAfter(first), std::string::npos);
    const std::string& err = server.process->err();
    std::size_t lines = 0;
    for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << err;
    // The count above matches the full line. Equal first and last positions show that the phrase
    // stands in the log once, so a second warning with another Origin or Host would be noticed
    // too.
    EXPECT_EQ(err.find("cross-site form post refused"), err.rfind("cross-site form post refused")) << err;
}

}  // namespace
}  // namespace lumara::test
