// Router: segment matching, the two permanent redirects and pool dispatch.
#include "server/routing/router.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>
#include <variant>

#include "server/http/responses.h"
#include "server/http/url.h"
#include "support/request_builder.h"

namespace lumara {
namespace {

using test::TestRequest;

/// A GET of `target` and the status and Location it is answered with.
struct TargetCase {
    // The target is the raw request target, escapes and query included; an empty location stands
    // for an answer whose Location header must read as empty.
    std::string_view target;
    int status;
    std::string_view location;
};

/// The answer routing gave; a failure when it handed the request to the hashing pool instead.
Response answered(Routed routed) {
    // The variant is taken by value, so the response can be moved out of it. ADD_FAILURE records
    // the failure without leaving the function, and the caller goes on with an empty Response
    // whose own checks then fail under the same trace.
    if (Response* response = std::get_if<Response>(&routed)) return std::move(*response);
    ADD_FAILURE() << "handed to the hashing pool, not answered";
    return {};
}

// Sends each target as a GET and compares status and Location. The Location is compared on 200 and
// 404 cases too, so a stray redirect header on an ordinary answer fails as well.
void expectAnswers(const Router& router, std::span<const TargetCase> cases) {
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.target);
        TestRequest request("GET", std::string(c.target));
        const Response out = answered(router.dispatch(request));
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.header("Location"), c.location);
    }
}

// Each handler answers with its own pattern, so a test sees which route took the request.
Handler answerWith(std::string pattern) {
    // The pattern is captured by value because the handler lives on in the router after answerWith
    // has returned.
    return [pattern](const Request&) {
        Response response;
        response.body = pattern;
        return response;
    };
}

// The routes the server registers, in its order.
Router serverRoutes() {
    Router router;
    // A trailing slash makes a pattern a subtree, and the others match one exact path. "/" is
    // therefore the subtree of everything: with these routes a clean path that fits nothing else
    // is answered 200 with the body "/", not 404.
    for (const char* pattern : {"/static/", "/", "/register", "/login", "/dashboard", "/logout"})
        EXPECT_TRUE(router.handle(pattern, answerWith(pattern)));
    return router;
}

// Nested patterns and no catch-all, so a path that none of them takes is not found.
Router nestedRoutes() {
    Router router;
    // "/a/b" and "/a/b/" stand side by side on purpose, one exact and one a subtree. "/100%25" is
    // compared in its decoded form, so its segment is "100%", while "/x y" holds its space
    // unescaped.
    for (const char* pattern : {"/a/", "/a/b/c", "/a/b/", "/a/b", "/x y", "/files/", "/100%25"})
        EXPECT_TRUE(router.handle(pattern, answerWith(pattern)));
    return router;
}

// A path redirects to its cleaned form exactly when cleaning changes it; the router's quick
// test for clean paths must agree with cleanPath on every shape of path.
TEST(RouterTest, RedirectsExactlyTheUncleanPaths) {
    const Router router = serverRoutes();
    // Beside real dot segments and doubled slashes the list has lookalikes such as "/..a", "/a.."
    // and "/.../", where a dot is just part of a longer name. "/static" must stay out: it is clean
    // and still redirects, to "/static/", which would break the rule checked below.
    const std::string_view paths[] = {
        "/",     "/login", "/login/", "/a/b/c", "/a/b/c/", "//",       "//login",   "/login//", "/a//b",
        "/.",    "/./",    "/a/.",    "/a/./",  "/a/./b",  "/..",      "/a/..",     "/a/../",   "/a/../b",
        "/.../", "/..a",   "/a..",    "/.a",    "/%2e",    "/%2e%2e/", "/a/%2E%2E",
    };
    for (const std::string_view path : paths) {
        SCOPED_TRACE(path);
        TestRequest request("GET", std::string(path));
        const Response out = answered(router.dispatch(request));
        // The expected answer is computed with cleanPath instead of being written down, so this
        // checks that the two agree, not that cleanPath itself is right. A clean path gets 200
        // whatever it is, since "/" catches what the other routes leave.
        if (cleanPath(path) == path) {
            EXPECT_EQ(out.status, 200);
        } else {
            EXPECT_EQ(out.status, 301);
            EXPECT_EQ(out.header("Location"), cleanPath(path));
        }
    }
}

TEST(RouterTest, LongestMatchingPatternTakesThePath) {
    struct Case {
        std::string_view target;
        std::string_view route;  // empty: not found
    };
    // These cases run against serverRoutes(), where the expected route is read from the response
    // body. "/login/x" shows the fallback: "/login" is exact and does not reach below itself, so
    // the path drops to "/".
    const Case server[] = {
        {"/", "/"},
        {"/login", "/login"},
        {"/register", "/register"},
        {"/dashboard?user=ana", "/dashboard"},
        {"/logout", "/logout"},
        {"/login/", "/"},  // exact patterns do not take paths below them
        {"/login/x", "/"},
        {"/loginx", "/"},
        {"/LOGIN", "/"},
        {"/nope/deeper/still", "/"},
        {"/static/", "/static/"},
        {"/static/style.css", "/static/"},
        {"/static/a/b/", "/static/"},
        {"/stat%69c/style.css", "/static/"},  // segments are compared decoded
        {"/%6Cogin", "/login"},
        {"/static%2Fstyle.css", "/"},  // an escaped slash does not split a segment
        {"/static%2F", "/"},
        {"/staticx/style.css", "/"},
    };
    // Without a catch-all a miss shows up as 404. "/a/b/c/" is worth tracing: "/a/b/c" is exact
    // and does not take the trailing slash, "/a/" and "/a/b/" both cover the path, and the longer
    // of these two wins.
    const Case nested[] = {
        {"/a/", "/a/"},
        {"/a/z", "/a/"},
        {"/a/b", "/a/b"},
        {"/a/b/", "/a/b/"},
        {"/a/b/c", "/a/b/c"},
        {"/a/b/c/", "/a/b/"},
        {"/a/b/d/e", "/a/b/"},
        {"/a%2Fb/c", ""},  // "a/b" is one segment, and not "a"
        {"/x%20y", "/x y"},
        {"/x y", "/x y"},
        {"/files/%zz", "/files/"},  // a subtree takes whatever stands below it
        {"/%61/%zz/c", "/a/"},
        {"/", ""},
        {"/b", ""},
        {"/x%20y/", ""},
        {"/100%25", "/100%25"},
        {"/100%", ""},  // a segment that does not decode equals no pattern
        {"/%zz", ""},
        {"/a%zz/", ""},
    };
    // The cases parameter is generic because the two arrays differ in length; as a reference to an
    // array it keeps its size, which the range loop needs.
    const auto check = [](const Router& router, const auto& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.target);
            TestRequest request("GET", std::string(c.target));
            const Response out = answered(router.dispatch(request));
            // The empty route doubles as the mark for "not found", which works because no
            // registered pattern is empty.
            if (c.route.empty()) {
                EXPECT_EQ(out.status, 404);
                EXPECT_EQ(out.bodyBytes(), "404 page not found\n");
            } else {
                EXPECT_EQ(out.status, 200);
                EXPECT_EQ(out.bodyBytes(), c.route);
            }
        }
    };
    check(serverRoutes(), server);
    check(nestedRoutes(), nested);
}

TEST(RouterTest, RegistrationOrderDoesNotDecideTheMatch) {
    Router router;
    // The catch-all comes first and "/a/" before "/a/b/", the worst order for a router that took
    // the first match: it would answer "/" to every case below.
    for (const char* pattern : {"/", "/a/b/c", "/a/", "/a/b/", "/a/b"})
        EXPECT_TRUE(router.handle(pattern, answerWith(pattern)));
    // "/a/b/x" fits "/", "/a/" and "/a/b/", and the longest takes it; "/a/b" goes to its exact
    // pattern, although "/a/b/" was registered earlier.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/a/b/c", "/a/b/c"}, {"/a/b/x", "/a/b/"}, {"/a/b", "/a/b"}, {"/a/x", "/a/"}, {"/x", "/"}};
    for (const auto& [target, route] : cases) {
        SCOPED_TRACE(target);
        TestRequest request("GET", std::string(target));
        EXPECT_EQ(answered(router.dispatch(request)).bodyBytes(), route);
    }
}

TEST(RouterTest, EveryMethodReachesTheHandlerWithTheRequestUnchanged) {
    Router router;
    std::string seen;
    EXPECT_TRUE(router.handle("/static/", [&](const Request& request) {
        // The request's fields are copied into a string while the handler runs, so the check after
        // dispatch does not depend on how long they stay valid.
        seen = std::string(request.method) + " " + std::string(request.rawPath) + " " + std::string(request.path);
        return Response{};
    }));
    // "BREW" is no standard method and "get" is in the wrong case; both must still arrive, which
    // shows that dispatch leaves the judging of methods to the handler.
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "BREW", "get"}) {
        SCOPED_TRACE(method);
        TestRequest request(method, "/stat%69c/a%20b.css?x=1");
        EXPECT_EQ(answered(router.dispatch(request)).status, 200);
        // Matching uses the decoded path but leaves the raw one alone: "/stat%69c/a%20b.css" is
        // still there as sent, next to "/static/a b.css", and neither contains the query "?x=1".
        EXPECT_EQ(seen, std::string(method) + " /stat%69c/a%20b.css /static/a b.css");
    }
}

TEST(RouterTest, PermanentRedirects) {
    struct Case {
        std::string_view method, target, location;
    };
    // Two rules meet here: cleaning the path, and adding the slash that a subtree root lacks.
    // "/a/../static?x=1" needs both and must get there in one step, with "/static/?x=1" and not
    // "/static?x=1" as its Location. Escapes the client sent stay as they were, as in
    // "/stat%69c/", and the query is carried over.
    const Case cases[] = {
        {"GET", "/static", "/static/"},
        {"GET", "/static?x=1", "/static/?x=1"},
        {"GET", "/static?", "/static/"},  // an empty query is not kept
        {"GET", "//static", "/static/"},
        {"GET", "/a/../static?x=1", "/static/?x=1"},
        {"GET", "/stat%69c", "/stat%69c/"},
        {"GET", "/a/../login?x=1", "/login?x=1"},
        {"GET", "//login?x=1", "/login?x=1"},
        {"GET", "/./login?a=1&b=%20", "/login?a=1&b=%20"},
        {"GET", "/static/../../etc/passwd", "/etc/passwd"},
        {"GET", "/static/./style.css", "/static/style.css"},
        {"GET", "/static//", "/static/"},
        {"GET", "/login/..", "/"},
        {"GET", "/%c4%8d/../x/", "/x/"},
        // A browser reads "/\evil.example" as "//evil.example", another site: never sent as such.
        {"GET", "//\\evil.example", "/%5Cevil.example"},
        {"GET", "/a/..//\\evil.example/?q=\\", "/%5Cevil.example/?q=%5C"},
        {"HEAD", "/static", "/static/"},
        {"POST", "/a/../login", "/login"},
        {"POST", "/static?x=1", "/static/?x=1"},
    };
    const Router router = serverRoutes();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        TestRequest request(std::string(c.method), std::string(c.target));
        const Response out = answered(router.dispatch(request));
        EXPECT_EQ(out.status, 301);
        EXPECT_EQ(out.header("Location"), c.location);
        // Only GET gets the short HTML page. The location is escaped for its href, which matters
        // for a target such as "/login?a=1&b=%20" with its ampersand. HEAD has the same
        // Content-Type but no body bytes, and POST has neither.
        if (c.method == "GET") {
            EXPECT_EQ(out.header("Content-Type"), "text/html; charset=utf-8");
            EXPECT_EQ(out.body, "<a href=\"" + htmlEscape(c.location) + "\">Moved Permanently</a>.\n\n");
        } else if (c.method == "HEAD") {
            EXPECT_EQ(out.header("Content-Type"), "text/html; charset=utf-8");
            EXPECT_EQ(out.bodyBytes(), "");
        } else {
            EXPECT_EQ(out.header("Content-Type"), "");
            EXPECT_EQ(out.bodyBytes(), "");
        }
    }
}

TEST(RouterTest, SlashRedirectOnlyForASubtreeRoot) {
    // The slash is added only when no exact pattern takes the path and a subtree has its root
    // there. "/a" has no exact route and redirects; "/a/b" has one and is answered directly,
    // although "/a/b/" exists too. "/fil%65s" matches "files" once decoded, but the Location keeps
    // the client's spelling.
    const TargetCase cases[] = {
        {"/a", 301, "/a/"},         {"/a/b", 200, ""},  // an exact pattern takes it
        {"/a/b/c", 200, ""},        {"/a/q", 200, ""},  // below "/a/", but no subtree is rooted at "/a/q/"
        {"/files", 301, "/files/"}, {"/files/x", 200, ""},      {"/fil%65s", 301, "/fil%65s/"}, {"/b", 404, ""},
        {"/x y", 200, ""},          {"/a/./b/../", 301, "/a/"},
    };
    expectAnswers(nestedRoutes(), cases);
}

TEST(RouterTest, WithNoRoutesUncleanPathsStillRedirect) {
    // Cleaning does not ask whether the target exists: "//" is sent to "/", which is itself a 404
    // here. "/static" is clean and has no subtree to lead to, so it is not found at once.
    const TargetCase cases[] = {
        {"/a/../b?x=1", 301, "/b?x=1"},
        {"//", 301, "/"},
        {"/static", 404, ""},
        {"/", 404, ""},
    };
    expectAnswers(Router{}, cases);
}

TEST(RouterTest, PoolRoutesHandOverOnlyTheirPosts) {
    Router router;
    // Both counters are captured by reference and set back to zero before each case, so they tell
    // which handler ran during that one dispatch.
    int calls = 0, busyCalls = 0;
    const auto counting = [&](const Request&) {
        ++calls;
        return Response{};
    };
    const auto busy = [&](const Request&) {
        ++busyCalls;
        return Response{};
    };
    EXPECT_TRUE(router.handle("/login", counting, Runs::onPoolForPost, busy));
    EXPECT_TRUE(router.handle("/register", counting, Runs::onPoolForPost));
    EXPECT_TRUE(router.handle("/", counting));
    struct Case {
        std::string_view method, target;
        bool onPool;
        bool busyTwin = false;  // the pool's job carries the route's busy twin
    };
    const Case cases[] = {
        {"POST", "/login", true, true},
        {"POST", "/login?next=1", true, true},
        {"POST", "/register", true, false},  // no twin: the pool gives its default busy answer
        {"GET", "/login", false},
        {"HEAD", "/login", false},
        {"PUT", "/login", false},
        {"post", "/login", false},       // methods are case-sensitive
        {"POST", "/", false},            // a route left on the connection
        {"POST", "/a/../login", false},  // the redirect comes first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        TestRequest request(std::string(c.method), std::string(c.target));
        calls = 0;
        busyCalls = 0;
        // The result needs a name of its own, because the job pointer taken from it points into it
        // and is used until the end of the case.
        const Routed out = router.dispatch(request);
        const PoolJob* job = std::get_if<PoolJob>(&out);
        if (c.onPool) {
            // ASSERT ends the test on a null job, which the next lines would dereference.
            ASSERT_NE(job, nullptr);
            // Dispatch must only hand the handler over. Had it run the handler already, the count
            // would be 1 here and the hashing would have happened on the caller's thread.
            EXPECT_EQ(calls, 0);
            (*job->handler)(request);
            EXPECT_EQ(calls, 1);
            ASSERT_EQ(job->whenBusy != nullptr, c.busyTwin);
            if (job->whenBusy) (*job->whenBusy)(request);
            EXPECT_EQ(busyCalls, c.busyTwin ? 1 : 0);
            // The count is checked again after the busy twin ran, to show that the twin is a
            // separate handler and does not call the normal one.
            EXPECT_EQ(calls, 1);
        } else {
            ASSERT_EQ(job, nullptr);
            // A redirect is answered without running the handler, so it leaves the count at 0; in
            // the other cases dispatch itself runs the handler exactly once.
            EXPECT_EQ(calls, std::get<Response>(out).status == 301 ? 0 : 1);
        }
    }
}

TEST(RouterTest, RejectsPatternsThatCouldNeverMatchOrWouldShadowAnother) {
    // The first three lack a leading slash and "/a%zz" does not decode. The last three repeat a
    // route registered below, "/%6Cogin" only after decoding to "/login", so the two good patterns
    // have to go in before the loop.
    const char* bad[] = {"", "login", "static/", "/a%zz", "/login", "/%6Cogin", "/static/"};
    Router router;
    EXPECT_TRUE(router.handle("/login", answerWith("/login")));
    EXPECT_TRUE(router.handle("/static/", answerWith("/static/")));
    for (const char* pattern : bad) {
        SCOPED_TRACE(pattern);
        const Result<void> added = router.handle(pattern, answerWith(pattern));
        EXPECT_FALSE(added);
        EXPECT_TRUE(added.error().starts_with("route pattern ")) << added.error();
    }
    EXPECT_TRUE(router.handle("/static", answerWith("/static")));  // the exact path beside the subtree is its own route
    TestRequest request("GET", "/static");
    // Once the exact route exists, "/static" is served by it and no longer redirects to
    // "/static/".
    EXPECT_EQ(answered(router.dispatch(request)).bodyBytes(), "/static");
}

TEST(RouterTest, PermanentRedirectsCarryThePageHeaders) {
    const Router router = serverRoutes();
    struct Case {
        std::string_view target;
        TestRequest::Headers headers;
        std::string_view cacheControl;
    };
    // The targets cover both kinds of redirect, the added slash and the cleaned path. Any cookie
    // is enough for "no-store", whatever its name, as "theme=dark" shows; without one
    // Cache-Control must read as empty.
    const Case cases[] = {
        {"/static", {}, ""},
        {"/a/../login", {}, ""},
        {"/static", {{"Cookie", "session=abc"}}, "no-store"},  // perhaps logged in: not stored
        {"//login?x=1", {{"Cookie", "theme=dark"}}, "no-store"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        TestRequest request("GET", std::string(c.target), c.headers);
        const Response r = answered(router.dispatch(request));
        EXPECT_EQ(r.status, 301);
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
        EXPECT_EQ(r.header("Referrer-Policy"), "same-origin");
        // Only the start of the policy is fixed here, so its later directives can change without
        // touching this test.
        EXPECT_TRUE(r.header("Content-Security-Policy").starts_with("default-src 'none'; "));
        EXPECT_EQ(r.header("Cache-Control"), c.cacheControl);
    }
}

}  // namespace
}  // namespace lumara
