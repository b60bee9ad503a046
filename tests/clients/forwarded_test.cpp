// The browser's host and scheme as a reverse proxy on this machine forwards them, and the
// headers' own address and Host from any other peer.
#include "clients/forwarded.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "support/request_builder.h"

namespace lumara {
namespace {

using test::Peer;
using test::TestRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(ForwardedTest, RequestHost) {
    struct Case {
        std::string label;
        Headers headers;
        std::string host;  ///< from a loopback peer; from any other, always the Host field
    };
    const Case cases[] = {
        {"Host alone", {{"Host", " 127.0.0.1:8080 "}}, "127.0.0.1:8080"},
        {"no host at all", {}, ""},
        {"X-Forwarded-Host",
         {{"Host", "127.0.0.1:8080"}, {"X-Forwarded-Host", "bank.example:8443"}},
         "bank.example:8443"},
        {"its first entry", {{"Host", "h"}, {"X-Forwarded-Host", " bank.example , proxy.internal"}}, "bank.example"},
        {"its first field",
         {{"Host", "h"}, {"x-forwarded-host", "bank.example"}, {"X-Forwarded-Host", "other.example"}},
         "bank.example"},
        {"an empty one is none", {{"Host", "h"}, {"X-Forwarded-Host", ""}}, "h"},
        {"Forwarded", {{"Host", "h"}, {"Forwarded", "for=192.0.2.1;host=bank.example;proto=https"}}, "bank.example"},
        {"Forwarded, quoted with a port",
         {{"Host", "h"}, {"Forwarded", "host=\"bank.example:8443\""}},
         "bank.example:8443"},
        {"Forwarded, the first element that names one",
         {{"Host", "h"}, {"Forwarded", "for=192.0.2.1, Host=\"[::1]:8443\", host=later.example"}},
         "[::1]:8443"},
        {"Forwarded, quoted separators",
         {{"Host", "h"}, {"Forwarded", "for=\"a,b;host=x\";host=bank.example"}},
         "bank.example"},
        {"Forwarded without host", {{"Host", "h"}, {"Forwarded", "for=192.0.2.1;proto=https"}}, "h"},
        {"X-Forwarded-Host before Forwarded",
         {{"Host", "h"}, {"Forwarded", "host=other.example"}, {"X-Forwarded-Host", "bank.example"}},
         "bank.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const TestRequest proxied("POST", "/login", c.headers, {}, Peer::loopback);
        EXPECT_EQ(requestHost(proxied), c.host);
        // Any client can send forwarding headers: from elsewhere they mean nothing.
        const TestRequest direct("POST", "/login", c.headers);
        std::string host;
        for (const auto& [name, value] : c.headers)
            if (name == "Host") host = std::string(trimOws(value));
        EXPECT_EQ(requestHost(direct), host);
    }
}

TEST(ForwardedTest, ViaHTTPS) {
    struct Case {
        std::string label;
        Headers headers;
        bool https;  ///< from a loopback peer; from any other, never
    };
    const Case cases[] = {
        {"no header", {}, false},
        {"X-Forwarded-Proto https", {{"X-Forwarded-Proto", "https"}}, true},
        {"in capitals", {{"x-forwarded-proto", " HTTPS "}}, true},
        {"http", {{"X-Forwarded-Proto", "http"}}, false},
        {"its first entry counts", {{"X-Forwarded-Proto", "https, http"}}, true},
        {"the first entry is http", {{"X-Forwarded-Proto", "http, https"}}, false},
        {"something else", {{"X-Forwarded-Proto", "httpsx"}}, false},
        {"Forwarded", {{"Forwarded", "for=192.0.2.1;proto=https"}}, true},
        {"Forwarded, quoted", {{"Forwarded", "proto=\"https\";host=bank.example"}}, true},
        {"Forwarded http", {{"Forwarded", "proto=http"}}, false},
        {"Forwarded, the first proto", {{"Forwarded", "for=a, proto=https, proto=http"}}, true},
        {"X-Forwarded-Proto before Forwarded", {{"Forwarded", "proto=https"}, {"X-Forwarded-Proto", "http"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const TestRequest proxied("POST", "/login", c.headers, {}, Peer::loopback);
        EXPECT_EQ(viaHTTPS(proxied), c.https);
        const TestRequest direct("POST", "/login", c.headers);
        EXPECT_FALSE(viaHTTPS(direct));
    }
}

}  // namespace
}  // namespace lumara
