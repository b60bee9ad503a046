/*
 * Sends in-memory requests to the static file handler, over a small compiled-in tree, and checks
 * status, headers and body bytes of the answers. Most tests are tables of cases passed through one
 * helper, which strips the "/static/" prefix and returns the response, so each row differs in
 * target, method or headers. The range and conditional tables are built around one 20-byte
 * stylesheet, and their byte offsets and sizes depend on its exact text. The last test replaces
 * the table with generated Range headers and checks rules that must hold for every answer.
 * SCOPED_TRACE names the failing row, since the checks themselves are shared by a whole table.
 */
#include "server/files/static_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "server/files/byte_ranges.h"
#include "support/request_builder.h"

namespace lumara {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Offsets used further down: "body{" is bytes 0 to 4, the colon after "color" is byte 10, "030}"
// starts at byte 15 and the newline is byte 19. Changing this text shifts the expected bodies and
// Content-Range values in the range tests.
constexpr std::string_view kCSS = "body{color:#102030}\n";  // 20 bytes

// Sorted by path, as the generated trees are.
constexpr EmbeddedFile kFiles[] = {
    {"static/a b&<'\">.txt", "odd name\n"},
    {"static/c:d.txt", "colon"},
    {"static/docs/guide.txt", "guide"},
    {"static/empty.txt", ""},
    {"static/page.html", "<p>page</p>\n"},
    {"static/q?#%.bin", "\x01\x02"},
    {"static/style.css", kCSS},
    {"static/sub/index.html", "<p>sub</p>\n"},
    {"static/sub/note.txt", "note"},
    {"templates/home.html", "home"},
};

// The tree is built on the first call and shared by the tests that follow. Its root is "static",
// so a lookup uses "style.css" rather than "static/style.css", and the templates entry lies
// outside it.
const FileTree& tree() {
    static const FileTree kStaticTree = *subTree(FileTree{kFiles, ""}, "static");
    return kStaticTree;
}

// The request is gone when the caller reads the response, so what the tests look at there must not
// depend on the request's memory. The target check is an EXPECT because gtest's fatal ASSERT
// macros need a function returning void.
Response serve(std::string method, std::string target, Headers headers = {}) {
    test::TestRequest request(std::move(method), std::move(target), std::move(headers));
    EXPECT_TRUE(request.validTarget());
    return stripPrefixAndServe("/static/", tree(), request);
}

/// The response's fields as (name, value) strings, in order.
std::vector<std::pair<std::string, std::string>> fieldsOf(const Response& r) {
    std::vector<std::pair<std::string, std::string>> fields;
    // Copies each field into owned strings, so that the whole list can be compared with one
    // expected vector, order included.
    for (const auto& [name, value] : r.headers) fields.emplace_back(name, value);
    return fields;
}

// Compares the complete header list, so a 404 that also carried Cache-Control or Accept-Ranges, as
// the file answers do, would fail here.
void expectNotFound(const Response& r) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(fieldsOf(r), (std::vector<std::pair<std::string, std::string>>{
                               {"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}));
    EXPECT_EQ(r.bodyBytes(), "404 page not found\n");
}

TEST(StaticFilesTest, FixtureIsSorted) {
    // The order is by bytes of the full path: "static/style.css" comes before
    // "static/sub/index.html" because 't' is less than 'u'. A new entry has to be put in its
    // place, not appended.
    EXPECT_TRUE(std::is_sorted(std::begin(kFiles), std::end(kFiles),
                               [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; }));
}

// Without conditional headers the method makes no difference. It does in the conditional table
// further down, where a matching If-None-Match gives 304 or 412 depending on it.
TEST(StaticFilesTest, ServesTheFileWhateverTheMethod) {
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        const Response r = serve(method, "/static/style.css");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "text/css; charset=utf-8");
        EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.header("Cache-Control"), "public, max-age=3600");  // kept for an hour
        EXPECT_TRUE(r.header("Content-Range").empty());
        // HEAD carries the same headers and body length; the server leaves the body out.
        EXPECT_EQ(r.bodyBytes(), kCSS);
        // Comparing addresses works because the table entry is made from kCSS itself; a second
        // literal with the same text could have another address.
        EXPECT_EQ(r.fixedBody.data(), kCSS.data());  // the compiled bytes themselves, not a copy
    }
}

TEST(StaticFilesTest, ContentTypeFollowsTheExtension) {
    struct Case {
        std::string target;
        std::string_view type;
        std::string_view body;
    };
    // Names with special characters are sent percent-encoded: "q%3F%23%25.bin" decodes to
    // "q?#%.bin". A raw question mark would start the query and leave only "q" as the path.
    const Case cases[] = {
        {"/static/page.html", "text/html; charset=utf-8", "<p>page</p>\n"},
        {"/static/c:d.txt", "text/plain; charset=utf-8", "colon"},
        {"/static/q%3F%23%25.bin", "application/octet-stream", "\x01\x02"},
        {"/static/a%20b&%3C'%22%3E.txt", "text/plain; charset=utf-8", "odd name\n"},
        {"/static/empty.txt", "text/plain; charset=utf-8", ""},
        {"/static/docs/guide.txt", "text/plain; charset=utf-8", "guide"},
        // A directory holding index.html is answered with that page.
        {"/static/sub/", "text/html; charset=utf-8", "<p>sub</p>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Response r = serve("GET", c.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), c.type);
        EXPECT_EQ(r.bodyBytes(), c.body);
    }
}

TEST(StaticFilesTest, RootListingLinksEveryEntryEscaped) {
    const Response r = serve("GET", "/static/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    // Each name is escaped twice in different ways: percent-encoding for the link, HTML entities
    // for the visible text, so the apostrophe is %27 in one and &#39; in the other. "c:d.txt" gets
    // "./" in front because a browser would otherwise read "c:" as a URL scheme. Directories
    // appear once, however many files they hold, with a closing slash that saves the redirect.
    EXPECT_EQ(r.bodyBytes(),
              "<!doctype html>\n"
              "<meta name=\"viewport\" content=\"width=device-width\">\n"
              "<pre>\n"
              "<a href=\"a%20b&%3C%27%22%3E.txt\">a b&amp;&lt;&#39;&#34;&gt;.txt</a>\n"
              "<a href=\"./c:d.txt\">c:d.txt</a>\n"
              "<a href=\"docs/\">docs/</a>\n"
              "<a href=\"empty.txt\">empty.txt</a>\n"
              "<a href=\"page.html\">page.html</a>\n"
              "<a href=\"q%3F%23%25.bin\">q?#%.bin</a>\n"
              "<a href=\"style.css\">style.css</a>\n"
              "<a href=\"sub/\">sub/</a>\n"
              "</pre>\n");

    // This directory has no index.html, so it is listed, unlike "sub/", which is answered with its
    // page.
    const Response docs = serve("GET", "/static/docs/");
    EXPECT_EQ(docs.status, 200);
    EXPECT_NE(docs.bodyBytes().find("<a href=\"guide.txt\">guide.txt</a>\n"), std::string_view::npos);

    // A listing has no validators or ranges of its own: conditions and ranges do not apply.
    const Response conditional = serve("GET", "/static/?x=1", {{"If-None-Match", "*"}, {"Range", "bytes=0-3"}});
    // For a file, the same If-None-Match would give 304. The query does not change the listing
    // either.
    EXPECT_EQ(conditional.status, 200);
    EXPECT_EQ(conditional.bodyBytes(), r.bodyBytes());
}

TEST(StaticFilesTest, MissingNamesAndPrefixMismatchesAreNotFound) {
    // "/stat%69c/style.css" and "/static%2fstyle.css" both decode to an existing file's path, yet
    // are refused: the prefix must also match as written in the target. "/static" fails because
    // the prefix includes its closing slash, and "STYLE.CSS" because names are case-sensitive.
    for (const char* target : {"/static/missing.css", "/static/style.css/x", "/static/docs/nothing",
                               "/static/sub/index.htm", "/static/STYLE.CSS", "/stat%69c/style.css",
                               "/static%2fstyle.css", "/static", "/other/style.css", "/", "/static/style.css/%2e/"}) {
        SCOPED_TRACE(target);
        expectNotFound(serve("GET", target));
    }
    expectNotFound(serve("POST", "/static/missing.css"));

    // A tree whose root directory is absent has nothing to list.
    test::TestRequest request("GET", "/static/");
    // subTree gives a usable tree even for a directory that does not exist, so the absence only
    // shows when the tree is served.
    expectNotFound(stripPrefixAndServe("/static/", *subTree(tree(), "missing"), request));
}

TEST(StaticFilesTest, RedirectsAreRelativeAndKeepTheQuery) {
    struct Case {
        std::string target;
        std::string_view location;
    };
    // A browser resolves each location against the requested URL: "../style.css" from
    // "/static/style.css/" leads to "/static/style.css", and "docs/" from "/static/docs" to
    // "/static/docs/". Being relative, the locations need no knowledge of the stripped prefix. An
    // empty query loses its question mark, and in the last row the trailing space is dropped while
    // the two non-ASCII bytes are percent-encoded.
    const Case cases[] = {
        {"/static/style.css/", "../style.css"},
        {"/static/style.css/?v=2", "../style.css?v=2"},
        {"/static/sub/note.txt/", "../note.txt"},
        {"/static/index.html", "./"},
        {"/static/index.html?a=1&b", "./?a=1&b"},
        {"/static/index.html?", "./"},
        {"/static/sub/index.html", "./"},
        {"/static/missing/index.html", "./"},  // decided before anything is looked up
        {"/static/docs", "docs/"},
        {"/static/docs?x=%20", "docs/?x=%20"},
        {"/static/sub", "sub/"},
        {"/static/%2e", "./"},
        // The query as the Location writes every target: no backslash, nothing outside ASCII.
        {"/static/docs?x=a\\b", "docs/?x=a%5Cb"},
        {"/static/docs?x=\xc4\x8d ", "docs/?x=%c4%8d"},
    };
    for (const auto& c : cases) {
        for (const char* method : {"GET", "POST"}) {
            SCOPED_TRACE(c.target + " " + method);
            const Response r = serve(method, c.target);
            EXPECT_EQ(r.status, 301);
            // Location is the only field, so a redirect carries no Cache-Control. The count is an
            // ASSERT, which ends the test at the first row that breaks it.
            ASSERT_EQ(r.headers.size(), 1u);
            EXPECT_EQ(r.header("Location"), c.location);
            EXPECT_TRUE(r.bodyBytes().empty());
        }
    }
}

TEST(StaticFilesTest, RangeRequests) {
    struct Case {
        std::string range;
        int status;
        std::string_view contentRange;
        std::string_view body;
    };
    // Ends are inclusive and cut to the file: 10-100 becomes 10-19, and a suffix of 25 becomes all
    // 20 bytes, still as a 206. Several ranges are weighed by their sum: 0-15 and 5-19 ask for 16
    // + 15 = 31 bytes, more than 20, so the whole file goes out. Ranges past the end are dropped,
    // but reading goes on, so "20-,5-2" is malformed rather than merely missing the file.
    // 9223372036854775808 is one more than a signed 64-bit integer holds and counts as malformed,
    // not as past the end.
    const Case cases[] = {
        {"", 200, "", kCSS},
        {"bytes=0-4", 206, "bytes 0-4/20", "body{"},
        {"bytes=15-", 206, "bytes 15-19/20", "030}\n"},
        {"bytes=19-19", 206, "bytes 19-19/20", "\n"},
        {"bytes=-5", 206, "bytes 15-19/20", "030}\n"},
        {"bytes=-25", 206, "bytes 0-19/20", kCSS},
        {"bytes=10-100", 206, "bytes 10-19/20", ":#102030}\n"},
        {"bytes= 2 - 3 ,", 206, "bytes 2-3/20", "dy"},
        {"bytes=,,1-1", 206, "bytes 1-1/20", "o"},
        {"bytes=20-,0-1", 206, "bytes 0-1/20", "bo"},
        {"bytes=-0,0-1", 206, "bytes 0-1/20", "bo"},
        {"bytes=", 200, "", kCSS},
        // More bytes asked for than the file holds: the whole file, once.
        {"bytes=0-15,5-19", 200, "", kCSS},
        {"bytes=-20,0-0", 200, "", kCSS},
        // Nothing overlaps.
        {"bytes=20-", 416, "bytes */20", "invalid range: failed to overlap\n"},
        {"bytes=20-30,99-", 416, "bytes */20", "invalid range: failed to overlap\n"},
        {"bytes=-0", 416, "bytes */20", "invalid range: failed to overlap\n"},
        // A start past the end rules the range out before its end is read.
        {"bytes=25-5", 416, "bytes */20", "invalid range: failed to overlap\n"},
        {"bytes=20-abc", 416, "bytes */20", "invalid range: failed to overlap\n"},
        {"bytes=0-0,99-5", 206, "bytes 0-0/20", "b"},
        // Malformed.
        {"bytes=abc", 416, "", "invalid range\n"},
        {"bytes=5-2", 416, "", "invalid range\n"},
        {"bytes=-", 416, "", "invalid range\n"},
        {"bytes=5", 416, "", "invalid range\n"},
        {"bytes=--5", 416, "", "invalid range\n"},
        {"bytes=0--1", 416, "", "invalid range\n"},
        {"bytes=+1-2", 416, "", "invalid range\n"},
        {"bytes=1-2x", 416, "", "invalid range\n"},
        {"bytes=0-1,x", 416, "", "invalid range\n"},
        {"bytes=20-,5-2", 416, "", "invalid range\n"},
        {"bytes=99999999999999999999999-", 416, "", "invalid range\n"},
        {"bytes=0-99999999999999999999999", 416, "", "invalid range\n"},
        {"bytes=-99999999999999999999999", 416, "", "invalid range\n"},
        {"bytes=9223372036854775808-", 416, "", "invalid range\n"},
        {"items=0-1", 416, "", "invalid range\n"},
        {"Bytes=0-1", 416, "", "invalid range\n"},
        {" bytes=0-1", 416, "", "invalid range\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        // An empty range cell means that no Range header is sent at all, which is different from
        // sending an empty one.
        const Response r = serve("GET", "/static/style.css", c.range.empty() ? Headers{} : Headers{{"Range", c.range}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Content-Range"), c.contentRange);
        EXPECT_EQ(r.bodyBytes(), c.body);
        // A 416 carries an error text instead of the file, so the stylesheet's type must give way
        // to plain text and ranges are no longer advertised.
        if (c.status == 416) {
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
            EXPECT_TRUE(r.header("Accept-Ranges").empty());
        } else {
            EXPECT_EQ(r.header("Content-Type"), "text/css; charset=utf-8");
            EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
        }
    }
}

// With size 0 no range can overlap, not even one starting at 0. That gives the whole, empty file
// here instead of the 416 a non-empty file would give. The syntax is still checked, as the last
// line shows.
TEST(StaticFilesTest, RangesOfAnEmptyFileSendItWhole) {
    const Response r = serve("GET", "/static/empty.txt", {{"Range", "bytes=0-"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.header("Content-Range").empty());
    EXPECT_EQ(r.bodyBytes(), "");
    EXPECT_EQ(serve("GET", "/static/empty.txt", {{"Range", "bytes=-3"}}).status, 200);
    EXPECT_EQ(serve("GET", "/static/empty.txt", {{"Range", "bytes=x"}}).status, 416);
}

// The result is a view into the response's header, so the response must outlive it; callers copy
// it into a string or compare it within the same expression. Without the expected prefix it
// records a failure and returns an empty view, because substr throws when the start lies beyond
// the text.
std::string_view boundaryOf(const Response& r) {
    constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
    const std::string_view type = r.header("Content-Type");
    EXPECT_TRUE(type.starts_with(kPrefix)) << type;
    return type.starts_with(kPrefix) ? type.substr(kPrefix.size()) : std::string_view{};
}

TEST(StaticFilesTest, SeveralRangesGoAsMultipart) {
    for (const char* method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        // Asks for the first and the last byte. The two parts total 2 bytes, well under the file's
        // 20, so the answer is not replaced by the whole file.
        const Response r = serve(method, "/static/style.css", {{"Range", "bytes=0-0,-1"}});
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.header("Cache-Control"), "public, max-age=3600");
        // In a multipart answer each part states its own Content-Range, so the response as a whole
        // has none.
        EXPECT_TRUE(r.header("Content-Range").empty());
        const std::string b(boundaryOf(r));
        EXPECT_GE(b.size(), 30u);
        // Hex digits alone can stand in the Content-Type parameter without quotes, which is also
        // how boundaryOf reads it.
        EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos);
        // Every delimiter after the first begins with a line break that belongs to the delimiter,
        // not to the part's data. That is why the second part, whose data is itself a newline,
        // shows "\n" followed by "\r\n". The closing delimiter ends in two extra hyphens.
        EXPECT_EQ(r.bodyBytes(),
                  "--" + b +
                      "\r\nContent-Range: bytes 0-0/20\r\nContent-Type: text/css; charset=utf-8\r\n\r\n"
                      "b\r\n--" +
                      b +
                      "\r\nContent-Range: bytes 19-19/20\r\nContent-Type: text/css; charset=utf-8\r\n\r\n"
                      "\n\r\n--" +
                      b + "--\r\n");
    }

    // Ranges adding up to exactly the file's size are still answered in parts.
    const Response halves = serve("GET", "/static/style.css", {{"Range", "bytes=0-9,10-19"}});
    // 10 + 10 = 20 is not more than the file's size; one byte more, as with "-20,0-0" in the range
    // table, sends the whole file.
    EXPECT_EQ(halves.status, 206);
    const std::string b(boundaryOf(halves));
    EXPECT_NE(halves.bodyBytes().find("Content-Range: bytes 10-19/20\r\n"), std::string_view::npos);
    // Each answer draws a new boundary.
    EXPECT_NE(boundaryOf(serve("GET", "/static/style.css", {{"Range", "bytes=0-9,10-19"}})), b);
}

// "0-0" followed by `pastEnd` ranges that begin past the end of the 20-byte file.
std::string rangesWithPastEnd(std::size_t pastEnd, std::string_view filler = "20-") {
    std::string range = "bytes=0-0";
    // For pastEnd = 2 the result is "bytes=0-0,20-,20-", three ranges in all. The default filler
    // is well-formed but starts just after the last byte, 19, so it adds to the count without
    // adding bytes.
    for (std::size_t i = 0; i < pastEnd; ++i) range.append(",").append(filler);
    return range;
}

TEST(StaticFilesTest, MoreThan32RangesSendTheWholeFile) {
    struct Case {
        std::string range;
        Headers extra;
        int status;
    };
    // The leading 0-0 counts too, so kRangeLimit - 1 fillers make exactly the permitted number and
    // kRangeLimit makes one too many. At the limit the past-end ranges drop out and a plain 206
    // for byte 0 remains. With "x" as filler the same step turns 416 into 200. The last row shows
    // that If-None-Match is decided before the ranges are counted.
    const Case cases[] = {
        {rangesWithPastEnd(kRangeLimit - 1), {}, 206},
        {rangesWithPastEnd(kRangeLimit), {}, 200},
        {rangesWithPastEnd(kRangeLimit) + ",,, ,", {}, 200},
        {rangesWithPastEnd(kRangeLimit - 1) + ",,, ,", {}, 206},  // empty elements are no ranges
        {rangesWithPastEnd(1000), {}, 200},
        // Counted before they are read: a malformed element among too many changes nothing.
        {rangesWithPastEnd(kRangeLimit, "x"), {}, 200},
        {rangesWithPastEnd(kRangeLimit - 1, "x"), {}, 416},
        {rangesWithPastEnd(kRangeLimit), {{"If-Range", "\"tag\""}}, 200},
        {rangesWithPastEnd(kRangeLimit), {{"If-None-Match", "*"}}, 304},
    };
    for (const char* method : {"GET", "HEAD"})
        for (const auto& c : cases) {
            // Cut short because the row with 1000 fillers makes a header of about 4000 characters.
            SCOPED_TRACE(std::string(method) + " " + c.range.substr(0, 40));
            Headers headers = c.extra;
            headers.emplace_back("Range", c.range);
            const Response r = serve(method, "/static/style.css", headers);
            EXPECT_EQ(r.status, c.status);
            // For the other statuses only the code matters here; their headers and bodies are
            // checked in the range and conditional tests.
            if (c.status != 200) continue;
            EXPECT_EQ(r.bodyBytes(), kCSS);
            EXPECT_EQ(r.header("Content-Type"), "text/css; charset=utf-8");
            EXPECT_TRUE(r.header("Content-Range").empty());
        }
}

// The file has neither an entity tag nor a modification date. A named tag therefore matches
// nothing: If-Match fails with 412 and If-None-Match lets the request through. The star matches
// because the file exists, and the date conditions have nothing to compare with and are passed
// over.
TEST(StaticFilesTest, ConditionalRequestsForAFileWithoutValidators) {
    struct Case {
        std::string method;
        Headers headers;
        int status;
    };
    // The order of decisions is If-Match, then If-None-Match, then If-Range and Range. A 304 is
    // for GET and HEAD; the same match under POST or PUT gives 412. An empty If-Match acts as if
    // it were absent. When If-Range fails, Range is set aside unread, so even the malformed
    // "bytes=abc" gives 200 instead of 416.
    const Case cases[] = {
        {"GET", {{"If-Match", "*"}}, 200},
        {"GET", {{"If-Match", "\"abc\""}}, 412},
        {"GET", {{"If-Match", "W/\"abc\""}}, 412},
        {"GET", {{"If-Match", "\"a\", *"}}, 200},
        {"GET", {{"If-Match", ",, *"}}, 200},
        {"GET", {{"If-Match", "bogus, *"}}, 412},  // reading stops at the malformed element
        {"POST", {{"If-Match", "\"abc\""}}, 412},
        {"GET", {{"If-None-Match", "*"}}, 304},
        {"HEAD", {{"If-None-Match", "*"}}, 304},
        {"POST", {{"If-None-Match", "*"}}, 412},
        {"PUT", {{"If-None-Match", "*"}}, 412},
        {"GET", {{"If-None-Match", "\"a\", W/\"b\""}}, 200},
        {"GET", {{"If-None-Match", "\"a\", *"}}, 304},
        {"GET", {{"If-None-Match", "\"unterminated"}}, 200},
        {"GET", {{"If-Match", "\"a\""}, {"If-None-Match", "*"}}, 412},  // If-Match is decided first
        {"GET", {{"If-Match", "*"}, {"If-None-Match", "*"}}, 304},
        {"GET", {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 200},
        {"GET", {{"If-Unmodified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 200},
        {"GET", {{"If-Match", ""}}, 200},
        {"GET", {{"If-Match", "*"}, {"Range", "bytes=0-4"}}, 206},
        {"GET", {{"If-None-Match", "\"a\""}, {"Range", "bytes=0-4"}}, 206},
        {"GET", {{"If-None-Match", "*"}, {"Range", "bytes=0-4"}}, 304},
        // If-Range names a validator the file cannot have: the whole file instead of the range.
        {"GET", {{"If-Range", "\"abc\""}, {"Range", "bytes=0-4"}}, 200},
        {"HEAD", {{"If-Range", "Sat, 01 Jan 2000 00:00:00 GMT"}, {"Range", "bytes=0-4"}}, 200},
        {"GET", {{"If-Range", "\"abc\""}, {"Range", "bytes=abc"}}, 200},
        {"GET", {{"If-Range", "\"abc\""}}, 200},
        // Only GET and HEAD have If-Range; for other methods the range stands.
        {"POST", {{"If-Range", "\"abc\""}, {"Range", "bytes=0-4"}}, 206},
    };
    for (const auto& c : cases) {
        std::string trace = c.method;
        for (const auto& [name, value] : c.headers) trace += " " + name + ": " + value;
        SCOPED_TRACE(trace);
        const Response r = serve(c.method, "/static/style.css", c.headers);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 304 || c.status == 412) {
            // A 304 tells the browser to keep its copy for as long as the full answer would.
            if (c.status == 304) {
                // Counting the fields makes sure that a 304 says nothing else, such as a
                // Content-Type or Accept-Ranges.
                ASSERT_EQ(r.headers.size(), 1u);
                EXPECT_EQ(r.header("Cache-Control"), "public, max-age=3600");
            } else {
                EXPECT_TRUE(r.headers.empty());
            }
            EXPECT_TRUE(r.bodyBytes().empty());
        } else if (c.status == 206) {
            // Every row expecting 206 asks for bytes 0-4, which is why these values are fixed; a
            // row with another range would need its own expected values.
            EXPECT_EQ(r.header("Content-Range"), "bytes 0-4/20");
            EXPECT_EQ(r.header("Cache-Control"), "public, max-age=3600");
            EXPECT_EQ(r.bodyBytes(), "body{");
        } else {
            EXPECT_EQ(r.header("Cache-Control"), "public, max-age=3600");
            EXPECT_EQ(r.bodyBytes(), kCSS);
        }
    }
}

TEST(StaticFilesTest, ServeFileTakesPathsRelativeToTheTree) {
    test::TestRequest bare("GET", "/style.css");
    test::TestRequest relative("GET", "/x");
    Request shortened = relative.get();
    // Only the path of this copy is changed, which lets one request object stand for several
    // stripped paths.
    shortened.path = "style.css";  // as a stripped path arrives, without its slash
    EXPECT_EQ(serveFile(tree(), bare).bodyBytes(), kCSS);
    EXPECT_EQ(serveFile(tree(), shortened).bodyBytes(), kCSS);
    shortened.path = "";
    // The empty path means the tree's root, which has no index.html, so the HTML type comes from
    // the listing.
    EXPECT_EQ(serveFile(tree(), shortened).header("Content-Type"), "text/html; charset=utf-8");

    // Dot segments never climb above the tree's root.
    test::TestRequest climbing("GET", "/docs/../../../style.css");
    // The first ".." leaves docs and the other two have nothing left to remove, so the path comes
    // down to "/style.css".
    EXPECT_EQ(serveFile(tree(), climbing).bodyBytes(), kCSS);
    test::TestRequest doubled("GET", "//docs//guide.txt");
    // Repeated slashes count as one, at the start as well as between segments.
    EXPECT_EQ(serveFile(tree(), doubled).bodyBytes(), "guide");

    // A prefix without its slash leaves a rest that the server roots itself.
    test::TestRequest unslashed("GET", "/staticstyle.css");
    // The prefix is compared as text, not by whole segments: taking "/static" from
    // "/staticstyle.css" leaves "style.css". In the next case it leaves "/style.css", and both
    // reach the same file.
    EXPECT_EQ(stripPrefixAndServe("/static", tree(), unslashed).bodyBytes(), kCSS);
    test::TestRequest slashed("GET", "/static/style.css");
    EXPECT_EQ(stripPrefixAndServe("/static", tree(), slashed).bodyBytes(), kCSS);
}

// Arbitrary Range headers: every answer is one of the three, and a single range's headers
// agree with its bytes.
TEST(StaticFilesTest, ArbitraryRangeHeadersAreAnsweredConsistently) {
    // Hyphens and commas appear twice so that they are drawn more often than the other characters,
    // which produces more suffixes, lists and empty elements.
    constexpr std::string_view kAlphabet = "0123456789--,, =bytes\t+x";
    // The fixed seed makes a failure repeatable. The C++ standard defines the output of mt19937
    // exactly, and the plain remainder avoids the distributions, whose results may differ between
    // libraries.
    std::mt19937 random(12345);
    for (int i = 0; i < 5000; ++i) {
        // Half of the headers get the right unit, so that the random rest reaches the range
        // parsing; the others mostly test how a wrong start is refused.
        std::string range = i % 2 ? "bytes=" : "";
        const int length = static_cast<int>(random() % 16);
        for (int j = 0; j < length; ++j) range.push_back(kAlphabet[random() % kAlphabet.size()]);
        SCOPED_TRACE(range);
        const Response r = serve("GET", "/static/style.css", {{"Range", range}});
        ASSERT_TRUE(r.status == 200 || r.status == 206 || r.status == 416) << r.status;
        if (r.status == 200) {
            EXPECT_EQ(r.bodyBytes(), kCSS);
        }
        // A 206 without Content-Range is a multipart answer, whose parts are not taken apart here.
        if (r.status != 206 || r.header("Content-Range").empty()) continue;
        unsigned first = 0, lastByte = 0, size = 0;
        // The header is copied into a string because sscanf needs a terminated text, which a view
        // does not promise. A result of 3 means that all three numbers were read.
        ASSERT_EQ(
            std::sscanf(std::string(r.header("Content-Range")).c_str(), "bytes %u-%u/%u", &first, &lastByte, &size), 3);
        EXPECT_EQ(size, kCSS.size());
        ASSERT_LE(first, lastByte);
        // The last byte is an inclusive offset, so 19 is the highest allowed. Both bounds are
        // ASSERTs because the next line relies on them: the unsigned subtraction would wrap if
        // first were larger, and substr would throw for a start beyond the text.
        ASSERT_LT(lastByte, kCSS.size());
        // For "bytes 15-19/20" this compares the body with the 19 - 15 + 1 = 5 bytes from offset
        // 15.
        EXPECT_EQ(r.bodyBytes(), kCSS.substr(first, lastByte - first + 1));
    }
}

}  // namespace
}  // namespace lumara
