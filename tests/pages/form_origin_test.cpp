// Which form posts count as sent from another site.
#include "pages/form_origin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/request_builder.h"

namespace lumara {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(FormOriginTest, OriginAgainstHost) {
    struct Case {
        std::string_view host, origin;
        bool crossSite;
    };
    const Case cases[] = {
        {"h", "http://h", false},
        {"h", "http://h:80", false},  // the default port, written out
        {"h:80", "http://h", false},
        {"h:", "http://h", false},                 // an empty port is the default one
        {"H.Example", "HTTP://h.example", false},  // scheme and host compare without case
        {"127.0.0.1:8080", "http://127.0.0.1:8080", false},
        {"[::1]:8080", "http://[::1]:8080", false},
        {"h", "https://h", false},  // behind a proxy that terminates TLS
        {"h:8443", "https://h:8443", false},
        {"h:443", "https://h", false},
        {"h", "https://h:443", false},
        {" h ", "http://h", false},
        {"h", "http://h:8080", true},
        {"h:8080", "http://h", true},
        {"h:8080", "http://h:8081", true},
        {"h", "https://h:80", true},  // https on the plain port is another origin
        {"h", "http://evil.example", true},
        {"h", "http://h.evil.example", true},
        {"h.evil.example", "http://h", true},
        {"h", "null", true},
        {"h", "", true},
        {"h", "h", true},
        {"h", "ftp://h", true},
        {"h", "file://", true},
        {"h", "http://", true},
        {"h", "http://h/", true},  // an origin has no path
        {"h", "http://user@h", true},
        {"h", "http://h:99999", true},
        {"h", "http://h:8o", true},
        {"[::1]", "http://[::1", true},
        {"", "http://h", true},  // nothing to compare with
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " / " + std::string(c.origin));
        Headers headers{{"Origin", std::string(c.origin)}};
        // An empty host in the table means the Host header is left out altogether. Origin has no
        // such exception: the row with an empty origin sends an empty Origin header, which is
        // refused, while a request without that header passes in the next test.
        if (!c.host.empty()) headers.emplace_back("Host", std::string(c.host));
        const test::TestRequest request("POST", "/login", headers);
        EXPECT_EQ(checkFormOrigin(request).crossSite, c.crossSite);
    }
}

// The order of the decision: a known Sec-Fetch-Site value settles it, with same-origin and none
// passing, same-site and cross-site refused. Only without a known value is Origin compared with
// Host, and a post with neither header passes. When a field is repeated, one foreign value is
// enough to refuse, wherever it stands among the others.
TEST(FormOriginTest, FetchMetadataAndRepeatedFields) {
    struct Case {
        std::string_view what;
        Headers headers;
        bool crossSite;
    };
    const Case cases[] = {
        {"neither header", {{"Host", "h"}}, false},
        {"no headers at all", {}, false},
        {"same-origin", {{"Host", "h"}, {"Sec-Fetch-Site", "same-origin"}}, false},
        {"same-site: a sibling sub-domain", {{"Host", "h"}, {"Sec-Fetch-Site", "same-site"}}, true},
        {"none", {{"Host", "h"}, {"Sec-Fetch-Site", "none"}}, false},
        {"cross-site", {{"Host", "h"}, {"Sec-Fetch-Site", "cross-site"}}, true},
        {"cross-site in capitals", {{"Host", "h"}, {"sec-fetch-site", " CROSS-SITE "}}, true},
        {"cross-site with the own origin",
         {{"Host", "h"}, {"Origin", "http://h"}, {"Sec-Fetch-Site", "cross-site"}},
         true},
        {"a second, foreign Origin", {{"Host", "h"}, {"Origin", "http://h"}, {"Origin", "http://evil"}}, true},
        // Sec-Fetch-Site decides alone: behind a proxy the Host may name the proxy's upstream.
        {"same-origin, Origin unlike Host",
         {{"Host", "127.0.0.1:8080"}, {"Origin", "https://bank.example"}, {"Sec-Fetch-Site", "same-origin"}},
         false},
        {"none, Origin null", {{"Host", "h"}, {"Origin", "null"}, {"Sec-Fetch-Site", "none"}}, false},
        {"same-site, own Origin", {{"Host", "h"}, {"Origin", "http://h"}, {"Sec-Fetch-Site", "same-site"}}, true},
        {"one foreign among several",
         {{"Host", "h"}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}},
         true},
        // A value no browser sends counts as none: the Origin decides.
        {"unknown value, foreign Origin",
         {{"Host", "h"}, {"Origin", "http://evil"}, {"Sec-Fetch-Site", "same-ish"}},
         true},
        {"unknown value, own Origin", {{"Host", "h"}, {"Origin", "http://h"}, {"Sec-Fetch-Site", ""}}, false},
        {"unknown value alone", {{"Host", "h"}, {"Sec-Fetch-Site", "same-ish"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TestRequest request("POST", "/register", c.headers);
        EXPECT_EQ(checkFormOrigin(request).crossSite, c.crossSite);
    }
}

// The forwarded host names count only when the peer is on loopback, where a proxy on the same
// machine connects from. The same header from a remote peer changes nothing, because a client
// could write it itself.
TEST(FormOriginTest, OriginAgainstTheHostAProxyOnThisMachineForwards) {
    struct Case {
        std::string_view what;
        Headers headers;
        test::Peer peer;
        bool crossSite;
    };
    using test::Peer;
    // Host and Origin disagree here, so this pair alone is refused. A row built on it that passes
    // can therefore owe that only to the forwarded header it adds.
    const Headers upstream{{"Host", "127.0.0.1:8080"}, {"Origin", "https://bank.example:8443"}};
    // Works on a copy, so that one row's extra headers do not leak into the next.
    const auto with = [&upstream](Headers more) {
        Headers headers = upstream;
        headers.insert(headers.end(), more.begin(), more.end());
        return headers;
    };
    const Case cases[] = {
        {"the proxy's upstream Host alone", upstream, Peer::loopback, true},
        {"X-Forwarded-Host", with({{"X-Forwarded-Host", "bank.example:8443"}}), Peer::loopback, false},
        {"X-Forwarded-Host from elsewhere", with({{"X-Forwarded-Host", "bank.example:8443"}}), Peer::remote, true},
        {"X-Forwarded-Host, its first entry", with({{"X-Forwarded-Host", "bank.example:8443, 127.0.0.1"}}),
         Peer::loopback, false},
        {"X-Forwarded-Host without the port", with({{"X-Forwarded-Host", "bank.example"}}), Peer::loopback, true},
        {"X-Forwarded-Host of another site", with({{"X-Forwarded-Host", "evil.example:8443"}}), Peer::loopback, true},
        {"Forwarded host", with({{"Forwarded", "for=192.0.2.1;host=\"bank.example:8443\";proto=https"}}),
         Peer::loopback, false},
        {"Forwarded host from elsewhere", with({{"Forwarded", "host=\"bank.example:8443\""}}), Peer::remote, true},
        {"the default port",
         {{"Host", "127.0.0.1:8080"}, {"X-Forwarded-Host", "bank.example"}, {"Origin", "https://bank.example"}},
         Peer::loopback,
         false},
        {"a direct request from this machine",
         {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}},
         Peer::loopback,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TestRequest request("POST", "/login", c.headers, {}, c.peer);
        EXPECT_EQ(checkFormOrigin(request).crossSite, c.crossSite);
    }
}

TEST(FormOriginTest, WhatARefusalLogs) {
    struct Case {
        std::string_view what;
        Headers headers;
        std::string line;
    };
    const Case cases[] = {
        {"a foreign Origin",
         {{"Host", "127.0.0.1:8080"}, {"Origin", "https://bank.example"}},
         R"(Warning: cross-site form post refused: Origin "https://bank.example", Host "127.0.0.1:8080")"},
        {"the foreign one of two Origins",
         {{"Host", "h"}, {"Origin", "http://h"}, {"Origin", "null"}},
         R"(Warning: cross-site form post refused: Origin "null", Host "h")"},
        {"no Host", {{"Origin", "http://h"}}, R"(Warning: cross-site form post refused: Origin "http://h", Host "")"},
        {"Sec-Fetch-Site",
         {{"Host", "h"}, {"Sec-Fetch-Site", "same-site"}, {"Origin", "http://a.h"}},
         R"(Warning: cross-site form post refused: Sec-Fetch-Site "same-site", Origin "http://a.h", Host "h")"},
        {"Sec-Fetch-Site without Origin",
         {{"Host", "h"}, {"Sec-Fetch-Site", "cross-site"}},
         R"(Warning: cross-site form post refused: Sec-Fetch-Site "cross-site", Origin "", Host "h")"},
        // With Sec-Fetch-Site deciding, the line names the first Origin; without, the first foreign one.
        {"Sec-Fetch-Site and two Origins",
         {{"Host", "h"}, {"Origin", "http://first"}, {"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://second"}},
         R"(Warning: cross-site form post refused: Sec-Fetch-Site "cross-site", Origin "http://first", Host "h")"},
        {"two foreign Origins",
         {{"Host", "h"}, {"Origin", "http://first"}, {"Origin", "http://second"}},
         R"(Warning: cross-site form post refused: Origin "http://first", Host "h")"},
        // A client's text cannot begin a log line of its own, nor end the quotes early.
        {"line breaks and quotes",
         {{"Host", "h\"\x01"}, {"Origin", "http://e\r\n2024/01/01 00:00:00 forged"}},
         R"(Warning: cross-site form post refused: Origin "http://e\r\n2024/01/01 00:00:00 forged", Host "h\"\x01")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TestRequest request("POST", "/login", c.headers);
        const FormOrigin found = checkFormOrigin(request);
        EXPECT_TRUE(found.crossSite);
        EXPECT_EQ(crossSiteRefusalLine(found), c.line);
    }
}

// The steps share one stamp, so their order matters. A refused call must leave the stamp alone:
// had the call at 59s renewed it, the one at 60s would fail. Likewise, had the call at 30s moved
// it back from 60s, the one at 119s would see 89 seconds gone by and log, instead of 59.
TEST(FormOriginTest, AtMostOneRefusalLineAMinute) {
    using namespace std::chrono_literals;
    // Time points are made by hand from a fixed base, so the test covers ten minutes without
    // waiting and does not depend on the machine's uptime.
    const auto start = std::chrono::steady_clock::time_point{} + 1000h;
    // With this starting value the first refusal logs at once, without a minute having to pass
    // first.
    std::atomic<std::int64_t> lastLogged{kNeverLogged};
    struct Step {
        std::chrono::steady_clock::duration at;
        bool logs;
    };
    const Step steps[] = {
        {0s, true},    {0s, false},   {1s, false},  {59s, false},
        {60s, true},   {60s, false},  {30s, false},  // a caller whose clock read earlier than the last line's
        {119s, false}, {10min, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(step.at).count());
        EXPECT_EQ(claimRefusalLine(lastLogged, start + step.at), step.logs);
    }

    // Of many callers at the same moment, one logs.
    std::atomic<std::int64_t> shared{kNeverLogged};
    // Atomic because, should the claim ever let several callers through, they would add to it at
    // the same time.
    std::atomic<int> winners{0};
    {
        // The jthreads join when the vector is destroyed at the end of this block, so the count is
        // final before it is checked.
        std::vector<std::jthread> callers;
        for (int i = 0; i < 8; ++i)
            callers.emplace_back([&] {
                // All callers pass the same time, so the clock cannot separate them. Checking the
                // stamp and renewing it have to be one atomic step; with a separate load and
                // store, two callers could both find it unclaimed.
                if (claimRefusalLine(shared, start)) ++winners;
            });
    }
    EXPECT_EQ(winners.load(), 1);
}

}  // namespace
}  // namespace lumara
