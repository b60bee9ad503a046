// The stylesheet route over HTTP against the real executable: the file, its listing, ranges,
// conditions, redirects, not-found answers, and the rate guard counting every fetch.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/http_client.h"

namespace lumara::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Spelled out with its charset because the tests compare the whole Content-Type value, for GET,
// POST, HEAD and single-range replies alike.
constexpr std::string_view kCSS = "text/css; charset=utf-8";

// One server process serves all tests of this fixture: it is started before the first and deleted
// after the last, so a test must leave it running. The limit of a million keeps the handful of
// requests made here far from the rate guard, which ends the process; the guard has its own test
// below, with its own servers.
class StaticProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new RunningServer(startServer({"--rate-limit", "1000000"})); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // A missing reply is recorded as a failure and an empty HTTPReply is returned, so the calling
    // test runs on and its own expectations fail too. ASSERT_TRUE cannot be used here, since
    // gtest's fatal assertions need a function that returns void.
    static HTTPReply request(std::string_view method, std::string_view target, Headers headers = {}) {
        auto reply = httpRequest(server_->port, method, target, std::move(headers));
        if (!reply) {
            ADD_FAILURE() << "no reply to " << method << " " << target;
            return {};
        }
        return *reply;
    }

    // A pointer, so that the process starts in SetUpTestSuite and not during static
    // initialisation.
    static RunningServer* server_;
};

RunningServer* StaticProcessTest::server_ = nullptr;

TEST_F(StaticProcessTest, StylesheetForGetPostAndHead) {
    const HTTPReply get = request("GET", "/static/style.css");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.header("Content-Type"), kCSS);
    EXPECT_EQ(get.header("Accept-Ranges"), "bytes");
    EXPECT_FALSE(get.body.empty());
    // The announced length is held against the bytes that arrived; the body then serves as the
    // reference for POST and HEAD.
    EXPECT_EQ(get.header("Content-Length"), std::to_string(get.body.size()));

    const HTTPReply post = request("POST", "/static/style.css");
    EXPECT_EQ(post.status, 200);
    EXPECT_EQ(post.header("Content-Type"), kCSS);
    EXPECT_EQ(post.body, get.body);

    // HEAD: the same headers, and the connection carries no body after them.
    const std::string head = rawExchange(server_->port,
                                         "HEAD /static/style.css HTTP/1.1\r\nHost: x\r\n"
                                         "Connection: close\r\n\r\n");
    std::size_t consumed = 0;
    // The parser is told that this answers a HEAD, because Content-Length names the size of a body
    // that is not sent.
    const auto reply = parseReply(head, ReplyTo::head, &consumed);
    ASSERT_TRUE(reply) << head;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Content-Type"), kCSS);
    EXPECT_EQ(reply->header("Accept-Ranges"), "bytes");
    EXPECT_EQ(reply->header("Content-Length"), std::to_string(get.body.size()));
    // Any byte left over after the headers would be a body sent by mistake.
    EXPECT_EQ(consumed, head.size());
}

TEST_F(StaticProcessTest, ListingRedirectsAndNotFound) {
    const HTTPReply listing = request("GET", "/static/");
    EXPECT_EQ(listing.status, 200);
    EXPECT_EQ(listing.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(listing.body.find("<a href=\"style.css\">style.css</a>"), std::string::npos) << listing.body;

    struct Case {
        std::string_view target;
        std::string_view location;
    };
    // Relative locations resolve against the requested path: "../style.css" from
    // /static/style.css/ leads to /static/style.css, and "./" from /static/index.html leads to
    // /static/. A query is carried over to the new location.
    const Case redirects[] = {
        {"/static", "/static/"},      {"/static?v=1", "/static/?v=1"},      {"/static/style.css/", "../style.css"},
        {"/static/index.html", "./"}, {"/static/index.html?a=b", "./?a=b"},
    };
    for (const auto& c : redirects) {
        SCOPED_TRACE(c.target);
        const HTTPReply r = request("GET", c.target);
        EXPECT_EQ(r.status, 301);
        EXPECT_EQ(r.header("Location"), c.location);
    }

    // %69 is an escaped "i", so the second target would decode to the stylesheet's path and is
    // still not found. The third goes on below a file as if it were a directory.
    for (const char* target : {"/static/missing.css", "/stat%69c/style.css", "/static/style.css/x"}) {
        SCOPED_TRACE(target);
        const HTTPReply r = request("GET", target);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.body, "404 page not found\n");
    }
}

TEST_F(StaticProcessTest, RangesAndConditions) {
    const std::string css = request("GET", "/static/style.css").body;
    ASSERT_GT(css.size(), 20u);
    const std::string size = std::to_string(css.size());

    struct Case {
        std::string label, method;
        Headers sent;
        int status;
        std::optional<std::string> body;  // the whole body, when the case says it
        Headers fields;                   // fields the answer carries, with these values
        std::vector<std::string> absent;  // fields it does not carry
    };
    const Case cases[] = {
        {"the first ten bytes",
         "GET",
         {{"Range", "bytes=0-9"}},
         206,
         css.substr(0, 10),
         {{"Content-Range", "bytes 0-9/" + size}, {"Content-Type", std::string(kCSS)}},
         {}},
        {"the last five", "GET", {{"Range", "bytes=-5"}}, 206, css.substr(css.size() - 5), {}, {}},
        {"a range past the end",
         "GET",
         {{"Range", "bytes=" + size + "-"}},
         416,
         std::nullopt,
         {{"Content-Range", "bytes */" + size}},
         {}},
        {"a range of no form", "GET", {{"Range", "bytes=abc"}}, 416, std::nullopt, {}, {}},
        {"If-Range of another version", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"x\""}}, 200, css, {}, {}},
        {"If-None-Match: *", "GET", {{"If-None-Match", "*"}}, 304, "", {}, {"Content-Type", "Content-Length"}},
        {"If-None-Match: * on a POST", "POST", {{"If-None-Match", "*"}}, 412, std::nullopt, {}, {}},
        {"If-Match of another version", "GET", {{"If-Match", "\"x\""}}, 412, std::nullopt, {}, {}},
        {"If-Match: *", "GET", {{"If-Match", "*"}}, 200, css, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const HTTPReply reply = request(c.method, "/static/style.css", c.sent);
        EXPECT_EQ(reply.status, c.status);
        if (c.body) {
            EXPECT_EQ(reply.body, *c.body);
        }
        for (const auto& [name, value] : c.fields) EXPECT_EQ(reply.header(name), value) << name;
        for (const std::string& name : c.absent) EXPECT_FALSE(reply.hasHeader(name)) << name;
    }

    // Two ranges: a multipart answer, each part with its own Content-Range.
    const HTTPReply parts = request("GET", "/static/style.css", {{"Range", "bytes=0-0,-1"}});
    EXPECT_EQ(parts.status, 206);
    EXPECT_TRUE(parts.header("Content-Type").starts_with("multipart/byteranges; boundary="))
        << parts.header("Content-Type");
    EXPECT_NE(parts.body.find("Content-Range: bytes 0-0/" + size + "\r\n"), std::string::npos);
}

// Every stylesheet fetch is a counted request: with a limit of 30, the thirty-first within one
// second ends the process without an answer.
TEST(StaticRateTest, ThirtyFirstFetchInOneSecondEndsTheProcess) {
    // The count also restarts on the reset task's tick, which keeps its own rhythm, and at a new
    // wall-clock second. When either falls inside the burst (the tick logs a rate line, the
    // second shows on the clock), more fetches are rightly answered, and a fresh server tries
    // again.
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt + 1));
        RunningServer server = startServer({"--rate-limit", "30"});
        // Start just after a second begins, so that the whole burst can fall into one window.
        const auto next =
            std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::milliseconds(20);
        // At 10.400 s the wait lasts until 11.020 s, which leaves the burst about 980 ms before
        // the clock shows second 12.
        std::this_thread::sleep_until(next);
        // Rate lines logged before the burst lie in front of this offset and must not count as a
        // tick inside it.
        const std::size_t logBefore = server.process->err().size();

        int answered = 0;
        // Forty tries are enough to cross a limit of 30, and they bound the loop if the guard
        // never acts.
        for (int i = 0; i < 40; ++i) {
            const auto reply = httpRequest(server.port, "GET", "/static/style.css");
            if (!reply) break;
            EXPECT_EQ(reply->status, 200);
            ++answered;
        }
        const auto burstEnd = std::chrono::system_clock::now();
        if (answered != 30) {
            const bool ticked = server.process->err().find("📊 Rate:", logBefore) != std::string::npos;
            // Both times are cut to whole seconds: a start at 11.020 and an end at 12.003 give 11
            // and 12, so the burst ran into a new second.
            const bool newSecond =
                std::chrono::floor<std::chrono::seconds>(burstEnd) > std::chrono::floor<std::chrono::seconds>(next);
            // Only a restarted count excuses a wrong number and leads to another attempt; without
            // one, control falls through to the expectation below, which fails.
            if (ticked || newSecond) continue;
        }
        EXPECT_EQ(answered, 30);
        // Waiting for the exit first means the log is searched once the process has ended.
        EXPECT_EQ(server.process->waitExit(), 1);
        EXPECT_NE(server.process->err().find("CRITICAL: request rate exceeded 30 req/s - shutting down"),
                  std::string::npos)
            << server.process->err();
        return;
    }
    FAIL() << "the count restarted inside the burst in every attempt";
}

}  // namespace
}  // namespace lumara::test
