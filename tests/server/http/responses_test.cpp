/*
 * Checks ready-made answers: the 404 page, redirects and the headers put on pages. A redirect
 * takes the request, a target given whole or in parts, and a status. The request's method decides
 * whether there is a body, and the same target is written under two sets of rules, one for the
 * Location field and one for the HTML link.
 */
#include "server/http/responses.h"

#include <gtest/gtest.h>

#include "support/request_builder.h"

namespace lumara {
namespace {

TEST(ResponsesTest, NotFound) {
    const Response r = notFound();
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.bodyBytes(), "404 page not found\n");
}

// GET gets a content type and a link, HEAD the type without the body, POST and DELETE neither. The
// ampersand and the quote become HTML entities in the body, while Location keeps them as they are.
TEST(ResponsesTest, RedirectBodyAndHeadersPerMethod) {
    struct Case {
        std::string_view method;
        bool contentType;
        std::string_view body;
    };
    const Case cases[] = {
        {"GET", true, "<a href=\"/login?a=1&amp;b=&#39;\">See Other</a>.\n\n"},
        {"HEAD", true, ""},
        {"POST", false, ""},
        {"DELETE", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        test::TestRequest request(std::string(c.method), "/x");
        const Response r = redirect(request, "/login?a=1&b='", 303);
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(r.header("Location"), "/login?a=1&b='");
        EXPECT_EQ(!r.header("Content-Type").empty(), c.contentType);
        EXPECT_EQ(r.bodyBytes(), c.body);
    }
}

// A raw line break would end the Location field and begin another, so CR and LF each become a
// space: "a\r\nb" gets two spaces between a and b. Spaces and tabs at the end are trimmed.
TEST(ResponsesTest, RedirectLocationEscapesNonAsciiAndLineBreaks) {
    test::TestRequest request("GET", "/");
    EXPECT_EQ(redirect(request, "/d?user=\xc4\x8d", 303).header("Location"), "/d?user=%c4%8d");
    EXPECT_EQ(redirect(request, "/d?user=a\r\nb \t ", 303).header("Location"), "/d?user=a  b");
    EXPECT_EQ(redirect(request, "/static/", 301).bodyBytes(), "<a href=\"/static/\">Moved Permanently</a>.\n\n");
}

TEST(ResponsesTest, RedirectWritesBackslashesEscaped) {
    // Browsers read '\' in a URL as '/': "/\evil.example" would lead to evil.example.
    struct Case {
        std::string_view method, part1, part2, part3, location, body;
    };
    // The link must lead where Location leads, so both carry %5C, while angle brackets are escaped
    // only in the body. The hex digits differ in case: a backslash gives %5C, but the bytes C4 8D
    // give %c4%8d.
    const Case cases[] = {
        {"GET", "/\\evil.example", "", "", "/%5Cevil.example", "<a href=\"/%5Cevil.example\">See Other</a>.\n\n"},
        {"GET", "/\\", "\\x", "?q=\\&r=<\\>", "/%5C%5Cx?q=%5C&r=<%5C>",
         "<a href=\"/%5C%5Cx?q=%5C&amp;r=&lt;%5C&gt;\">See Other</a>.\n\n"},
        {"POST", "/\\\xc4\x8d", "", "", "/%5C%c4%8d", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        test::TestRequest request(std::string(c.method), "/");
        const Response r = redirect(request, {c.part1, c.part2, c.part3}, 303);
        EXPECT_EQ(r.header("Location"), c.location);
        EXPECT_EQ(r.bodyBytes(), c.body);
    }
}

TEST(ResponsesTest, RedirectToATargetInParts) {
    test::TestRequest request("GET", "/");
    // The parts are joined as given, with nothing put between them. The two non-ASCII bytes are
    // percent-encoded in Location only; the link keeps them.
    const Response r = redirect(request, {"/a\xc4\x8d", "/", "?", "q=<1>"}, 301);
    EXPECT_EQ(r.header("Location"), "/a%c4%8d/?q=<1>");
    EXPECT_EQ(r.bodyBytes(), "<a href=\"/a\xc4\x8d/?q=&lt;1&gt;\">Moved Permanently</a>.\n\n");
}

TEST(ResponsesTest, PageHeaders) {
    for (const Caching caching : {Caching::allowed, Caching::noStore}) {
        Response r;
        addPageHeaders(r, caching);
        std::vector<std::pair<std::string, std::string>> fields;
        for (const auto& [name, value] : r.headers) fields.emplace_back(name, value);
        std::vector<std::pair<std::string, std::string>> expected = {
            {"X-Content-Type-Options", "nosniff"},
            {"X-Frame-Options", "DENY"},
            {"Content-Security-Policy",
             "default-src 'none'; style-src 'self'; img-src 'self' data:; form-action 'self'; "
             "frame-ancestors 'none'; base-uri 'none'"},
            {"Referrer-Policy", "same-origin"},
        };
        // noStore adds one field at the end and changes none of the others. Comparing whole lists
        // also catches a missing, repeated or reordered field.
        if (caching == Caching::noStore) expected.emplace_back("Cache-Control", "no-store");
        EXPECT_EQ(fields, expected);
    }
}

}  // namespace
}  // namespace lumara
