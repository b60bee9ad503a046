/*
 * Checks the URL helpers on plain strings: percent-decoding and encoding, reading query strings
 * and cleaning paths. Where percentDecode gives no value for a malformed escape, the query readers
 * drop just that pair and go on with the rest. In queries '+' means a space, while percentDecode
 * lets its caller choose. cleanPath works on the raw text and decodes nothing.
 */
#include "server/http/url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumara {
namespace {

TEST(UrlTest, PercentDecode) {
    struct Case {
        std::string_view in;
        PlusSign plus;
        std::optional<std::string> out;
    };
    // One bad escape voids the whole text: "ok%" gives no value, not "ok". Hex digits may have
    // either case. The length passed with "\0" is needed, as a string built from the literal alone
    // would be empty.
    const Case cases[] = {
        {"plain", PlusSign::literal, "plain"},     {"a%20b", PlusSign::literal, "a b"},
        {"a+b", PlusSign::literal, "a+b"},         {"a+b", PlusSign::space, "a b"},
        {"%C4%8D", PlusSign::literal, "\xc4\x8d"}, {"%c4%8d", PlusSign::literal, "\xc4\x8d"},
        {"%2F", PlusSign::literal, "/"},           {"%", PlusSign::literal, std::nullopt},
        {"%4", PlusSign::literal, std::nullopt},   {"%zz", PlusSign::space, std::nullopt},
        {"ok%", PlusSign::space, std::nullopt},    {"%00", PlusSign::literal, std::string("\0", 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(percentDecode(c.in, c.plus), c.out);
    }
}

TEST(UrlTest, PercentEncodeRoundTripsEveryByte) {
    std::string all;
    // The counter is an int, since an unsigned char could never reach 256 and the loop would not
    // end.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::string encoded = percentEncode(all);
    EXPECT_EQ(encoded.find_first_of("&+#;% \r\n\t"), encoded.find('%'));  // only escapes use '%'
    // Decoded with '+' as a space, so a '+' left unescaped would come back changed and fail the
    // comparison.
    EXPECT_EQ(percentDecode(encoded, PlusSign::space), all);
    EXPECT_EQ(percentEncode("Ana Zalovič&+#%;"), "Ana%20Zalovi%c4%8d%26%2b%23%25%3b");
}

TEST(UrlTest, QueryPairsFirstValueWinsAndBadPairsAreDropped) {
    struct Case {
        std::string_view query, name;
        std::optional<std::string> value;
    };
    // A name without '=' has an empty value, which differs from no value at all. Only the first
    // '=' separates: "user=a=b" gives "a=b".
    const Case cases[] = {
        {"user=bor&user=ana", "user", "bor"},
        {"a=1&user=x+y", "user", "x y"},
        {"user", "user", ""},
        {"user=", "user", ""},
        {"user=a;b&user=c", "user", "c"},    // a pair with a semicolon is dropped
        {"user=%zz&user=ok", "user", "ok"},  // so is a malformed escape
        {"us%65r=e", "user", "e"},           // names are decoded too
        {"&&user=v&&", "user", "v"},
        {"x=1", "user", std::nullopt},
        {"", "user", std::nullopt},
        {"user=a=b", "user", "a=b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(queryValue(c.query, c.name), c.value);
        // Read whole, the pairs give the same first value.
        std::vector<QueryPair> pairs;
        appendQueryPairs(c.query, pairs);
        const auto first =
            std::find_if(pairs.begin(), pairs.end(), [&c](const QueryPair& pair) { return pair.name == c.name; });
        EXPECT_EQ(first == pairs.end() ? std::nullopt : std::optional<std::string>(first->value), c.value);
    }
}

TEST(UrlTest, QueryPairsAreAppendedInOrder) {
    std::vector<QueryPair> pairs = {{"kept", "0"}};
    // b is dropped for its semicolon and %zz for its escape, and the empty pair is skipped. The
    // first a, c and the second a join the pair that was already there, which makes 4.
    appendQueryPairs("a=1&b=x+y;&&c&%zz=1&a=%C4%8D", pairs);
    ASSERT_EQ(pairs.size(), 4u);
    const std::pair<std::string_view, std::string_view> expected[] = {{"kept", "0"}, {"a", "1"}, {"c", ""}, {"a", "č"}};
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(pairs[i].name, expected[i].first);
        EXPECT_EQ(pairs[i].value, expected[i].second);
    }
}

TEST(UrlTest, CleanPath) {
    struct Case {
        std::string_view raw, clean;
    };
    // Empty and "." segments vanish; ".." removes the segment before it and does nothing at the
    // root. So "/a/b/c/../../d" loses c, then b, and gives "/a/d". A closing slash survives only
    // if the raw path ends in one: "/a/b/../" gives "/a/", but "/a/b/.." gives "/a". An escaped
    // "%2e%2e" counts as an ordinary segment.
    const Case cases[] = {
        {"", "/"},
        {"/", "/"},
        {"login", "/login"},
        {"a/b/", "/a/b/"},
        {"/login", "/login"},
        {"/static/", "/static/"},
        {"//login", "/login"},
        {"/a//b///c", "/a/b/c"},
        {"//", "/"},
        {"///a///", "/a/"},
        {"/./login", "/login"},
        {"/a/./b/.", "/a/b"},
        {"/a/./b/./", "/a/b/"},
        {"/.", "/"},
        {"/./", "/"},
        {"/a/../login", "/login"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/a/b/../..", "/"},
        {"/a/b/c/../../d", "/a/d"},
        {"/..", "/"},
        {"/../../login", "/login"},
        {"/a/../../../b/", "/b/"},
        {"..", "/"},
        {"/...", "/..."},
        {"/.a/..b/b../", "/.a/..b/b../"},
        {"/%2e%2e/login", "/%2e%2e/login"},
        {"/a/%2E/b", "/a/%2E/b"},
        {"/a%2F..%2Fb", "/a%2F..%2Fb"},
        {"/static/style.css", "/static/style.css"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(cleanPath(c.raw), c.clean);
    }
}

}  // namespace
}  // namespace lumara
