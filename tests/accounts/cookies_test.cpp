/*
 * Checks how cookie values are picked out of a raw header text and out of a whole request. Most
 * tests run a table of headers against the expected result, with the header put in the trace so
 * that a failing row can be told apart. The single-header tests call findCookie(); the request
 * tests build a TestRequest and go through requestCookie() for the first usable value or
 * anyRequestCookie() for each in turn. A missing or malformed cookie is expected as nullopt, which
 * is kept distinct from an empty value.
 */
#include "accounts/cookies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/request_builder.h"

namespace lumara {
namespace {

using namespace std::string_literals;

// Rows that contain a NUL need the s suffix, because a plain literal would be cut at the first NUL
// when turned into a std::string. In the last two rows the ';' splits inside the quotes: the
// second piece is session=abc" with a lone quote, which is refused, or session=abc, which is
// accepted.
TEST(CookiesTest, FindCookieInOneHeader) {
    struct Case {
        std::string header;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"session=abc", "abc"},
        {"session=", ""},
        {"  session=abc  ", "abc"},
        {"\tsession=abc\t;", "abc"},
        {"a=1; session=abc; b=2", "abc"},
        {"a=1;session=abc", "abc"},
        {";;; ; session=abc ;;", "abc"},
        {"session =abc", "abc"},   // blanks around the name do not count
        {"session= abc", " abc"},  // those inside the value do
        {"session=a b", "a b"},
        {"session=first; session=second", "first"},
        {"session=\"abc\"", "abc"},  // one pair of quotes is removed
        {"session=\"\"", ""},
        {"session=\"\"abc\"\"", std::nullopt},  // a quote inside the value is not allowed
        {"session=\"abc", std::nullopt},
        {"session=abc\"", std::nullopt},
        {"session=\"", std::nullopt},
        {"session==abc", "=abc"},  // split at the first '='
        {"session=a,b/c:d", "a,b/c:d"},
        {"session", std::nullopt},  // no '=': not a cookie
        {"session; session=ok", "ok"},
        {"=abc", std::nullopt},
        {"xsession=abc", std::nullopt},
        {"xsession=abc; session=ok", "ok"},
        {"sessionx=abc", std::nullopt},
        {"Session=abc", std::nullopt},  // names are case-sensitive
        {"SESSION=abc; session=ok", "ok"},
        {"se ssion=abc", std::nullopt},
        {"se\"ssion=abc", std::nullopt},
        {"session=a\\b", std::nullopt},
        {"session=a\\b; session=ok", "ok"},  // a malformed cookie is skipped, the next one read
        {"session=abc\x01", std::nullopt},
        {"session=abc\x7f", std::nullopt},
        {"session=abc\r", std::nullopt},
        {"session=\xc4\x8d", std::nullopt},
        {"session=ab\0c"s, std::nullopt},
        {"session=ab\0c; session=ok"s, "ok"},
        {"sess\0ion=abc"s, std::nullopt},
        {"a=\"x;session=abc\"", std::nullopt},  // quotes do not protect a ';'
        {"a=\"x;session=abc", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.header));
        const auto found = findCookie(c.header, "session");
        // The value is copied into an optional string so that absence and emptiness compare
        // differently: "session=" must give "" and "session" must give nullopt.
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.value);
    }
}

// The result refers to the header's own characters, so the header has to outlive it. Quotes are
// dropped by narrowing the view, not by building a new string.
TEST(CookiesTest, ValueIsAViewIntoTheHeader) {
    const std::string header = "a=1; session=\"tok\"; b=2";
    const auto found = findCookie(header, "session");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, "tok");
    // Compares addresses, not text: an equal copy elsewhere would fail. Here the value starts at
    // offset 14, just after the opening quote.
    EXPECT_EQ(found->data(), header.data() + header.find("tok"));
}

TEST(CookiesTest, LongHeaders) {
    std::string manyPairs;
    // Builds c0=v to c19999=v, so the wanted cookie comes after 20000 others or is absent.
    for (int i = 0; i < 20000; ++i) {
        manyPairs += 'c';
        manyPairs += std::to_string(i);
        manyPairs += "=v; ";
    }
    // The joined header is a temporary that lives until the comparison is done, so the returned
    // view is still valid there.
    EXPECT_EQ(findCookie(manyPairs + "session=tok", "session"), "tok");
    EXPECT_EQ(findCookie(manyPairs, "session"), std::nullopt);

    const std::string longValue(1 << 20, 'x');
    EXPECT_EQ(findCookie("session=" + longValue, "session"), longValue);
    // About a million empty pairs, then below a single pair whose name is empty because the split
    // falls on the first '='.
    EXPECT_EQ(findCookie(std::string(1 << 20, ';'), "session"), std::nullopt);
    EXPECT_EQ(findCookie(std::string(1 << 20, '='), "session"), std::nullopt);
}

// Header names match in any letter case but must match whole, so Cookie2 and Set-Cookie do not
// count. A header that is empty or holds a malformed cookie does not stop the search in the next
// one.
TEST(CookiesTest, RequestCookieReadsEveryCookieHeaderInOrder) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"Cookie", "session=one"}}, "one"},
        {{{"cookie", "session=one"}}, "one"},
        {{{"COOKIE", "a=1"}, {"Cookie", "session=two"}}, "two"},
        {{{"Cookie", "session=one"}, {"Cookie", "session=two"}}, "one"},
        {{{"Cookie", "session=bad\\"}, {"Cookie", "session=two"}}, "two"},
        {{{"X-Cookie", "session=one"}, {"Set-Cookie", "session=two"}, {"Cookie2", "session=three"}}, std::nullopt},
        {{{"Host", "x"}, {"Cookie", ""}, {"Accept", "*/*"}, {"Cookie", "b=2; session=four"}}, "four"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.headers));
        const test::TestRequest request("GET", "/", c.headers);
        const auto found = requestCookie(request, "session");
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.value);
    }
}

// The visitor is called for each well-formed value in header order, across several Cookie headers,
// until it returns true. The return value tells whether any call did.
TEST(CookiesTest, EveryCookieOfTheNameInOrder) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::vector<std::string> values;
    };
    const Case cases[] = {
        {{}, {}},
        {{{"Cookie", "a=1"}}, {}},
        {{{"Cookie", "session=one; a=1; session=two"}}, {"one", "two"}},
        {{{"Cookie", "session=bad\\; session=\"two\"; session="}}, {"two", ""}},  // malformed ones skipped
        {{{"Cookie", "session=one"}, {"Host", "h"}, {"cookie", "b=2; session=two"}}, {"one", "two"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.headers));
        const test::TestRequest request("GET", "/", c.headers);
        std::vector<std::string> seen;
        // This visitor always declines, so the walk runs to the end and the result is false, even
        // when values were seen.
        EXPECT_FALSE(anyRequestCookie(request, "session", [&seen](std::string_view value) {
            seen.emplace_back(value);
            return false;
        }));
        EXPECT_EQ(seen, c.values);
    }

    // The visit that returns true is the last.
    const test::TestRequest request("GET", "/", {{"Cookie", "session=one; session=two"}, {"Cookie", "session=three"}});
    // Stopping at "two" must also leave out the second header, so "three" is not expected.
    std::vector<std::string> seen;
    EXPECT_TRUE(anyRequestCookie(request, "session", [&seen](std::string_view value) {
        seen.emplace_back(value);
        return value == "two";
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace lumara
