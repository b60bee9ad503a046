// The request as handlers see it: its target split into path and query (setTarget), and its
// header look-up.
#include "server/http/http_types.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/request_builder.h"

namespace lumara {
namespace {

TEST(HttpTypesTest, TargetSplitsAtTheFirstQuestionMarkAndDecodesOnlyThePath) {
    struct Case {
        std::string_view target;
        bool valid;
        std::string_view rawPath, path, query;
    };
    const Case cases[] = {
        {"/login", true, "/login", "/login", ""},
        {"/login?", true, "/login", "/login", ""},
        {"/a?b=1?c=2", true, "/a", "/a", "b=1?c=2"},
        {"/a%20b?x=%20", true, "/a%20b", "/a b", "x=%20"},  // the query stays as received
        {"/a+b", true, "/a+b", "/a+b", ""},                 // '+' is a plus sign in a path
        {"/%2e%2E/", true, "/%2e%2E/", "/../", ""},
        {"/bad%zz", false, "", "", ""},
        {"/cut%4", false, "", "", ""},
    };
    for (const Case& c : cases) {
        Request request;
        std::string storage;
        const bool valid = setTarget(request, c.target, storage);
        EXPECT_EQ(valid, c.valid) << c.target;
        if (!valid) continue;
        EXPECT_EQ(request.rawPath, c.rawPath) << c.target;
        EXPECT_EQ(request.path, c.path) << c.target;
        EXPECT_EQ(request.query, c.query) << c.target;
        // A path without escapes is a view of the target itself; a decoded one lives in storage.
        const std::string_view holder = c.rawPath.find('%') == std::string_view::npos ? c.target : storage;
        EXPECT_TRUE(request.path.data() >= holder.data() &&
                    request.path.data() + request.path.size() <= holder.data() + holder.size())
            << c.target;
    }
}

TEST(HttpTypesTest, TargetSplitsPathAndQuery) {
    test::TestRequest r("GET", "/a%20b/c?x=1?y");
    EXPECT_TRUE(r.validTarget());
    EXPECT_EQ(r.get().rawPath, "/a%20b/c");
    EXPECT_EQ(r.get().path, "/a b/c");
    EXPECT_EQ(r.get().query, "x=1?y");
    test::TestRequest bad("GET", "/a%zz");
    EXPECT_FALSE(bad.validTarget());
}

TEST(HttpTypesTest, HeaderIsTheFirstOfItsNameWhateverTheCase) {
    Request request;
    request.headers = {{"Cookie", "a=1"}, {"content-TYPE", "text/plain"}, {"COOKIE", "b=2"}};
    EXPECT_EQ(request.header("cookie"), "a=1");
    EXPECT_EQ(request.header("Content-Type"), "text/plain");
    EXPECT_EQ(request.header("Host"), "");
}

TEST(HttpTypesTest, ReasonPhrases) {
    EXPECT_EQ(reasonPhrase(200), "OK");
    EXPECT_EQ(reasonPhrase(413), "Request Entity Too Large");
    EXPECT_EQ(reasonPhrase(431), "Request Header Fields Too Large");
    EXPECT_EQ(reasonPhrase(503), "Service Unavailable");
    EXPECT_EQ(reasonPhrase(299), "");
}

}  // namespace
}  // namespace lumara
