// The server behind Debian's nginx with TLS, reached as a browser reaches it, at
// https://localhost:PORT: with the documented site and with the same site left at nginx's default
// proxy settings. A visit from registration to logout, the session cookie's Secure attribute,
// form posts told apart by who sent them, and what forwarding fields forged by a client make
// the server believe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/tls_proxy.h"

namespace lumara::test {

void PrintTo(ProxyHeaders headers, std::ostream* out) {
    *out << (headers == ProxyHeaders::siteFile ? "the site's proxy_set_header lines" : "nginx's default headers");
}

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kWrongLogin = "Napačno uporabniško ime ali geslo!";
constexpr std::string_view kEmptyField = "Vsa polja so obvezna!";
constexpr std::string_view kStrictTransportSecurity = "max-age=31536000";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

/// Whether a Set-Cookie line carries the attribute `name` ("Secure", "HttpOnly").
bool hasAttribute(std::string_view setCookie, std::string_view name) {
    for (std::size_t start = setCookie.find(';'); start != std::string_view::npos;) {
        const std::size_t end = setCookie.find(';', start + 1);
        const std::string_view attribute = trimOws(setCookie.substr(start + 1, end - start - 1));
        if (iequals(attribute, name)) return true;
        start = end;
    }
    return false;
}

class NginxProxyTest : public ::testing::TestWithParam<ProxyHeaders> {
protected:
    static void SetUpTestSuite() {
        if (TLSProxy::missingPrograms().empty()) server_ = new RunningServer(startServer({"--rate-limit", "1000000"}));
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        if (const std::string missing = TLSProxy::missingPrograms(); !missing.empty())
            GTEST_SKIP() << "not installed: " << missing << " (scripts/install-deps.sh test installs them)";
        proxy_ = std::make_unique<TLSProxy>(server_->port, GetParam());
    }
    void TearDown() override {
        if (HasFailure() && proxy_) std::cout << "the nginx site:\n" << proxy_->site();
    }

    /// Whether nginx tells the server the scheme and host the browser used (the documented site).
    static bool forwards() { return GetParam() == ProxyHeaders::siteFile; }

    HTTPReply send(std::string_view method, std::string_view target, Headers headers, std::string_view body = {},
                   HTTPVersion version = HTTPVersion::http11) {
        auto reply = proxy_->request(method, target, std::move(headers), body, version);
        if (!reply) {
            ADD_FAILURE() << "no reply to " << method << " " << target << " through nginx: " << proxy_->curlError();
            return {};
        }
        return *reply;
    }

    /// What a browser on the bank's own pages sends: a link followed, or a form posted.
    HTTPReply follow(std::string_view target, const std::string& cookie = {}) {
        Headers headers{{"Sec-Fetch-Site", "same-origin"}};
        if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
        return send("GET", target, std::move(headers));
    }
    HTTPReply postFromOwnPage(std::string_view target, const Fields& fields) {
        return send("POST", target,
                    {{"Sec-Fetch-Site", "same-origin"},
                     {"Origin", proxy_->origin()},
                     {"Content-Type", "application/x-www-form-urlencoded"}},
                    encodeForm(fields));
    }

    static RunningServer* server_;
    std::unique_ptr<TLSProxy> proxy_;
};

RunningServer* NginxProxyTest::server_ = nullptr;

TEST_P(NginxProxyTest, VisitFromRegistrationToLogout) {
    const std::string username = "proksi" + std::to_string(::getpid()) + (forwards() ? "b" : "a");
    const std::string fullName = "Špela Kovač";

    const HTTPReply registered = postFromOwnPage(
        "/register",
        {{"username", username}, {"password", "tajno-geslo"}, {"email", "spela@example.si"}, {"fullName", fullName}});
    EXPECT_EQ(registered.status, 303) << registered.body;
    EXPECT_EQ(registered.header("Location"), "/login?registered=1");

    const HTTPReply loggedIn = postFromOwnPage("/login", {{"username", username}, {"password", "tajno-geslo"}});
    EXPECT_EQ(loggedIn.status, 303) << loggedIn.body;
    const std::string dashboard = "/dashboard?user=" + username;
    EXPECT_EQ(loggedIn.header("Location"), dashboard);
    const std::string setCookie = loggedIn.setCookie("session");
    ASSERT_FALSE(setCookie.empty());
    EXPECT_TRUE(hasAttribute(setCookie, "HttpOnly")) << setCookie;
    // Secure only where nginx says the browser came over https: a Secure cookie on a plain
    // http address would never come back.
    EXPECT_EQ(hasAttribute(setCookie, "Secure"), forwards()) << setCookie;
    const std::string cookie = setCookie.substr(0, setCookie.find(';'));

    const HTTPReply page = follow(dashboard, cookie);
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body, fullName)) << page.body;

    const HTTPReply loggedOut = follow("/logout", cookie);
    EXPECT_EQ(loggedOut.status, 303);
    EXPECT_EQ(loggedOut.header("Location"), "/");
    const std::string cleared = loggedOut.setCookie("session");
    EXPECT_TRUE(cleared.starts_with("session=;")) << cleared;
    EXPECT_EQ(hasAttribute(cleared, "Secure"), forwards()) << cleared;

    const HTTPReply after = follow(dashboard, cookie);
    EXPECT_EQ(after.status, 303);
    EXPECT_EQ(after.header("Location"), "/login");
}

// The site's own header: every answer, whatever its status, tells the browser to come by
// https alone from now on.
TEST_P(NginxProxyTest, EveryAnswerCarriesStrictTransportSecurity) {
    const std::string username = "hsts" + std::to_string(::getpid()) + (forwards() ? "b" : "a");
    const HTTPReply registered = postFromOwnPage(
        "/register",
        {{"username", username}, {"password", "tajno-geslo"}, {"email", "h@example.si"}, {"fullName", "H"}});
    EXPECT_EQ(registered.status, 303) << registered.body;
    EXPECT_EQ(registered.header("Strict-Transport-Security"), kStrictTransportSecurity);
    const std::string cookie = [&] {
        const HTTPReply loggedIn = postFromOwnPage("/login", {{"username", username}, {"password", "tajno-geslo"}});
        EXPECT_EQ(loggedIn.status, 303) << loggedIn.body;
        const std::string setCookie = loggedIn.setCookie("session");
        EXPECT_FALSE(setCookie.empty());
        EXPECT_EQ(loggedIn.header("Strict-Transport-Security"), kStrictTransportSecurity);
        return setCookie.substr(0, setCookie.find(';'));
    }();
    struct Case {
        std::string_view what;
        HTTPReply reply;
        int status;
    };
    const Case cases[] = {
        {"the home page", follow("/"), 200},
        {"the dashboard", follow("/dashboard?user=" + username, cookie), 200},
        {"the stylesheet", follow("/static/style.css"), 200},
        {"a redirect", follow("/static"), 301},
        {"a file that is not there", follow("/static/missing.css"), 404},
        {"a cross-site post", send("POST", "/login", {{"Sec-Fetch-Site", "cross-site"}}, "username=a&password=b"), 403},
        {"logout", follow("/logout", cookie), 303},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.reply.status, c.status);
        EXPECT_EQ(c.reply.header("Strict-Transport-Security"), kStrictTransportSecurity);
    }
}

// A login or registration form posted through nginx, by who sent it. Browsers name the sender
// in Sec-Fetch-Site, which decides alone; without it, the Origin must be the bank's own, which
// only the documented site lets the server see behind nginx (X-Forwarded-Host).
TEST_P(NginxProxyTest, FormPostsBySender) {
    constexpr std::string_view kOwn = "own origin";
    constexpr int kServed = 200, kRefused = 403;
    struct Case {
        std::string_view sender;
        std::optional<std::string_view> secFetchSite;
        std::optional<std::string_view> origin;  ///< kOwn: https://localhost:PORT
        int withNginxDefaults, withReadmeSite;
    };
    const Case cases[] = {
        {"the bank's own page", "same-origin", kOwn, kServed, kServed},
        {"the browser itself (Sec-Fetch-Site: none)", "none", std::nullopt, kServed, kServed},
        {"another site", "cross-site", "https://evil.example", kRefused, kRefused},
        {"another site, its Origin held back", "cross-site", std::nullopt, kRefused, kRefused},
        {"a sibling sub-domain", "same-site", "https://www.localhost", kRefused, kRefused},
        {"the bank's own page in a browser without Sec-Fetch-Site", std::nullopt, kOwn, kRefused, kServed},
        {"another site in a browser without Sec-Fetch-Site", std::nullopt, "https://evil.example", kRefused, kRefused},
        {"a sandboxed frame (Origin: null)", std::nullopt, "null", kRefused, kRefused},
        {"a client that names no sender", std::nullopt, std::nullopt, kServed, kServed},
    };
    const std::pair<std::string_view, std::string_view> forms[] = {
        {"/login", kWrongLogin},
        {"/register", kEmptyField},
    };
    for (const Case& c : cases) {
        Headers headers{{"Content-Type", "application/x-www-form-urlencoded"}};
        if (c.secFetchSite) headers.emplace_back("Sec-Fetch-Site", *c.secFetchSite);
        if (c.origin) headers.emplace_back("Origin", *c.origin == kOwn ? proxy_->origin() : std::string(*c.origin));
        const int expected = forwards() ? c.withReadmeSite : c.withNginxDefaults;
        for (const auto& [target, servedMessage] : forms) {
            SCOPED_TRACE(std::string(c.sender) + ", " + std::string(target));
            const HTTPReply reply = send("POST", target, headers, "username=nikogar&password=napak");
            EXPECT_EQ(reply.status, expected) << reply.body;
            if (expected == kServed) {
                EXPECT_TRUE(contains(reply.body, servedMessage)) << reply.body;
            }
        }
    }
}

// A client that writes the forwarding fields itself, naming another address, host and scheme.
// nginx at its defaults passes them on, and the server believes them from its loopback peer;
// the documented site writes each of them itself (Forwarded: none), so only the real ones arrive.
const Headers kForgedFields = {
    {"X-Forwarded-For", "203.0.113.7"},
    {"X-Forwarded-Host", "evil.example"},
    {"X-Forwarded-Proto", "https"},
    {"Forwarded", "for=203.0.113.8;host=evil.example;proto=https"},
};

// The host the server takes a form post to be addressed to, seen in its Origin check (a post
// without Sec-Fetch-Site passes when its Origin names that host): never the forged one through
// the documented site. Without Host (HTTP/1.0) nginx writes no X-Forwarded-Host, and the server
// then reads Forwarded's host=, which the site removes.
TEST_P(NginxProxyTest, ForgedForwardingFieldsNameNoHost) {
    constexpr std::string_view kOwn = "own origin";
    constexpr int kServed = 200, kRefused = 403;
    struct Case {
        std::string_view label;
        HTTPVersion version;
        Headers forged;
        std::string_view origin;  ///< kOwn: https://localhost:PORT
        int withNginxDefaults, withReadmeSite;
    };
    const Case cases[] = {
        {"all four naming evil.example, posted from there", HTTPVersion::http11, kForgedFields, "https://evil.example",
         kServed, kRefused},
        {"all four naming evil.example, posted from the bank's own page", HTTPVersion::http11, kForgedFields, kOwn,
         kRefused, kServed},
        {"Forwarded alone naming evil.example",
         HTTPVersion::http11,
         {{"Forwarded", "host=evil.example"}},
         "https://evil.example",
         kServed,
         kRefused},
        {"all four, HTTP/1.0 without Host", HTTPVersion::http10, kForgedFields, "https://evil.example", kServed,
         kRefused},
        {"Forwarded alone, HTTP/1.0 without Host",
         HTTPVersion::http10,
         {{"Forwarded", "host=evil.example"}},
         "https://evil.example",
         kServed,
         kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Headers headers = c.forged;
        headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        headers.emplace_back("Origin", c.origin == kOwn ? proxy_->origin() : std::string(c.origin));
        if (c.version == HTTPVersion::http10) headers.emplace_back("Host", "");
        const HTTPReply reply = send("POST", "/login", headers, "username=nikogar&password=napak", c.version);
        const int expected = forwards() ? c.withReadmeSite : c.withNginxDefaults;
        EXPECT_EQ(reply.status, expected) << reply.body;
        if (expected == kServed) {
            EXPECT_TRUE(contains(reply.body, kWrongLogin)) << reply.body;
        }
    }
}

// The scheme the server takes a login to have come by, seen in the session cookie's Secure:
// through the documented site always https, the scheme of the browser's connection to nginx,
// whatever the client names; at nginx's defaults the client's own word.
TEST_P(NginxProxyTest, ForgedForwardingFieldsNameNoScheme) {
    const std::string username = "kovac" + std::to_string(::getpid()) + (forwards() ? "b" : "a");
    const HTTPReply registered = postFromOwnPage(
        "/register",
        {{"username", username}, {"password", "tajno-geslo"}, {"email", "k@example.si"}, {"fullName", "K"}});
    ASSERT_EQ(registered.status, 303) << registered.body;

    struct Case {
        std::string_view label;
        Headers forged;
        bool secureWithNginxDefaults;
    };
    const Case cases[] = {
        {"all four naming https", kForgedFields, true},
        {"plain http named in both fields",
         {{"X-Forwarded-Proto", "http"}, {"Forwarded", "for=203.0.113.8;proto=http"}},
         false},
        {"Forwarded alone naming plain http", {{"Forwarded", "proto=http"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Headers headers = c.forged;
        headers.insert(headers.end(),
                       {{"Sec-Fetch-Site", "same-origin"}, {"Content-Type", "application/x-www-form-urlencoded"}});
        const HTTPReply loggedIn =
            send("POST", "/login", headers, encodeForm({{"username", username}, {"password", "tajno-geslo"}}));
        EXPECT_EQ(loggedIn.status, 303) << loggedIn.body;
        const std::string setCookie = loggedIn.setCookie("session");
        ASSERT_FALSE(setCookie.empty());
        EXPECT_EQ(hasAttribute(setCookie, "Secure"), forwards() || c.secureWithNginxDefaults) << setCookie;
    }
}

INSTANTIATE_TEST_SUITE_P(Sites, NginxProxyTest, ::testing::Values(ProxyHeaders::nginxDefaults, ProxyHeaders::siteFile),
                         [](const ::testing::TestParamInfo<ProxyHeaders>& param) {
                             return param.param == ProxyHeaders::siteFile ? "ReadmeSite" : "NginxDefaults";
                         });

}  // namespace
}  // namespace lumara::test
