/*
 * Checks how a named value is found in a request, by building requests in memory and reading them
 * back through parseForm or queryParam. A form value is looked for in the URL-encoded body first,
 * then in the query string, then in a multipart body, while queryParam looks at the query string
 * alone. One table runs a single name through many methods, content types and damaged bodies; the
 * later tests take file parts, several names in one form and the query-only lookup. A missing name
 * and a name with an empty value both read as an empty string.
 */
#include "pages/forms.h"

#include <gtest/gtest.h>

#include <string>

#include "support/request_builder.h"

namespace lumara {
namespace {

using test::TestRequest;

constexpr std::string_view kURLEncoded = "application/x-www-form-urlencoded";

// Builds a body with a single part. The CRLF after the value belongs to the closing delimiter, so
// "bor" reads back as exactly three bytes. The name goes between the quotes unescaped and must
// hold no quote or line break.
std::string multipartBody(std::string_view name, std::string_view value) {
    std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"";
    body.append(name).append("\"\r\n\r\n").append(value).append("\r\n--b0undary--\r\n");
    return body;
}

TEST(FormsTest, WhereValuesComeFrom) {
    struct Case {
        std::string_view what;
        std::string method, target, contentType, body;
        std::string expected;
    };
    const std::string multipartType = "multipart/form-data; boundary=b0undary";
    // Some rows need tracing. substr(0, 60) cuts just after the name's closing quote and a
    // carriage return, so the part's header never ends and no value is reached. In the decoding
    // row the body is split at raw '&' first, so %26 becomes part of the value instead of ending
    // it, and %C4%8D becomes the two UTF-8 bytes of one letter. A pair with a raw semicolon or a
    // bad escape is lost alone: the next pair of that name then counts as the first.
    const Case cases[] = {
        {"URL-encoded body", "POST", "/login", std::string(kURLEncoded), "username=bor&password=x", "bor"},
        {"content type with charset, any case", "POST", "/login", "Application/X-WWW-Form-URLEncoded ; charset=UTF-8",
         "username=bor", "bor"},
        {"PUT and PATCH read the body too", "PUT", "/login", std::string(kURLEncoded), "username=bor", "bor"},
        {"PATCH", "PATCH", "/login", std::string(kURLEncoded), "username=bor", "bor"},
        {"the body wins over the query", "POST", "/login?username=query", std::string(kURLEncoded), "username=body",
         "body"},
        {"the query when the body lacks the name", "POST", "/login?username=query", std::string(kURLEncoded),
         "password=x", "query"},
        {"the query when the body is of another type", "POST", "/login?username=query", "text/plain", "username=body",
         "query"},
        {"a GET body is never read", "GET", "/login", std::string(kURLEncoded), "username=body", ""},
        {"a DELETE body is never read", "DELETE", "/login?username=query", std::string(kURLEncoded), "username=body",
         "query"},
        {"no content type, no body", "POST", "/login", "", "username=body", ""},
        {"first value wins in the body", "POST", "/login", std::string(kURLEncoded), "username=a&username=b", "a"},
        {"first value wins in the query", "GET", "/login?username=a&username=b", "", "", "a"},
        {"a pair with a semicolon is dropped", "POST", "/login", std::string(kURLEncoded), "username=a;b&username=c",
         "c"},
        {"a pair with a bad escape is dropped", "POST", "/login", std::string(kURLEncoded), "username=%zz&username=ok",
         "ok"},
        {"decoding: plus and escapes", "POST", "/login", std::string(kURLEncoded), "username=Ana+Zalovi%C4%8D%26%2B",
         "Ana Zalovi\xc4\x8d&+"},
        {"no trimming", "POST", "/login", std::string(kURLEncoded), "username=+bor+", " bor "},
        {"missing reads empty", "POST", "/login", std::string(kURLEncoded), "password=x", ""},
        {"multipart body", "POST", "/login", multipartType, multipartBody("username", "bor"), "bor"},
        {"the query wins over a multipart body", "POST", "/login?username=query", multipartType,
         multipartBody("username", "body"), "query"},
        {"a multipart body only for body methods", "GET", "/login", multipartType, multipartBody("username", "bor"),
         ""},
        {"a broken multipart body gives nothing", "POST", "/login", multipartType,
         multipartBody("username", "bor").substr(0, 60), ""},
        {"a broken multipart body leaves the query", "POST", "/login?username=query", multipartType,
         "--b0undary\r\ngarbage", "query"},
        {"multipart without a boundary", "POST", "/login", "multipart/form-data", multipartBody("username", "bor"), ""},
        {"a multipart body under a URL-encoded type", "POST", "/login", std::string(kURLEncoded),
         multipartBody("username", "bor"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::string, std::string>> headers;
        // An empty type means that no Content-Type header is sent at all, not one with an empty
        // value.
        if (!c.contentType.empty()) headers.emplace_back("Content-Type", c.contentType);
        TestRequest request(c.method, c.target, headers, c.body);
        const Form form = parseForm(request);
        EXPECT_EQ(form.value("username"), c.expected);
    }
}

TEST(FormsTest, MultipartFileFieldsAreNoValues) {
    // The part with a filename comes first, so under the first-value rule it would win with "file"
    // if file parts counted as values. The boundary is quoted in the header here, and the quotes
    // are not part of it.
    const std::string body =
        "--b0undary\r\nContent-Disposition: form-data; name=\"username\"; filename=\"x.txt\"\r\n\r\nfile\r\n"
        "--b0undary\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\nbor\r\n--b0undary--\r\n";
    TestRequest request("POST", "/register", {{"Content-Type", "multipart/form-data; boundary=\"b0undary\""}}, body);
    const Form form = parseForm(request);
    EXPECT_EQ(form.value("username"), "bor");
}

TEST(FormsTest, OneParsedFormAnswersEveryName) {
    // Each name is looked up on its own, in the same order: the URL-encoded body, the query
    // string, then a multipart body; the first value wins in each.
    TestRequest urlEncoded("POST", "/register?password=query&email=e%40x&email=second&fullName=",
                           {{"Content-Type", std::string(kURLEncoded)}}, "username=bor&password=body&username=again");
    const Form fromBody = parseForm(urlEncoded);
    EXPECT_EQ(fromBody.value("username"), "bor");
    EXPECT_EQ(fromBody.value("password"), "body");
    // %40 decodes to '@', and the later email=second is ignored. The next two checks show that
    // fullName, present but empty, can't be told apart from a name that was never sent.
    EXPECT_EQ(fromBody.value("email"), "e@x");
    EXPECT_EQ(fromBody.value("fullName"), "");
    EXPECT_EQ(fromBody.value("missing"), "");

    const std::string body =
        "--b0undary\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\nbor\r\n"
        "--b0undary\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nfirst\r\n"
        "--b0undary\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nsecond\r\n"
        "--b0undary\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\nbody@x\r\n--b0undary--\r\n";
    TestRequest multipart("POST", "/register?email=query%40x",
                          {{"Content-Type", "multipart/form-data; boundary=b0undary"}}, body);
    const Form fromParts = parseForm(multipart);
    EXPECT_EQ(fromParts.value("username"), "bor");
    EXPECT_EQ(fromParts.value("password"), "first");
    EXPECT_EQ(fromParts.value("email"), "query@x");
    EXPECT_EQ(fromParts.value("fullName"), "");
}

TEST(FormsTest, QueryParamReadsOnlyTheQuery) {
    TestRequest request("POST", "/login?registered=1&user=a+b&registered=2",
                        {{"Content-Type", std::string(kURLEncoded)}}, "registered=body&user=body");
    // This is a POST with a URL-encoded body, so parseForm would answer "body" for both names;
    // queryParam must not.
    EXPECT_EQ(queryParam(request, "registered"), "1");
    EXPECT_EQ(queryParam(request, "user"), "a b");
    EXPECT_EQ(queryParam(request, "missing"), "");

    // The semicolon spoils the whole pair, so the result is empty and not "1".
    TestRequest semicolon("GET", "/login?registered=1;x");
    EXPECT_EQ(queryParam(semicolon, "registered"), "");
    TestRequest noQuery("GET", "/login");
    EXPECT_EQ(queryParam(noQuery, "registered"), "");
}

}  // namespace
}  // namespace lumara
