// Which form posts count as sent from another site.
#include "pages/form_origin.h"

#include <gtest/gtest.h>

#include <string>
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
        if (!c.host.empty()) headers.emplace_back("Host", std::string(c.host));
        const test::TestRequest request("POST", "/login", headers);
        EXPECT_EQ(isCrossSiteRequest(request), c.crossSite);
    }
}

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
        {"same-site", {{"Host", "h"}, {"Sec-Fetch-Site", "same-site"}}, false},
        {"none", {{"Host", "h"}, {"Sec-Fetch-Site", "none"}}, false},
        {"cross-site", {{"Host", "h"}, {"Sec-Fetch-Site", "cross-site"}}, true},
        {"cross-site in capitals", {{"Host", "h"}, {"sec-fetch-site", " CROSS-SITE "}}, true},
        {"cross-site with the own origin",
         {{"Host", "h"}, {"Origin", "http://h"}, {"Sec-Fetch-Site", "cross-site"}},
         true},
        {"a second, foreign Origin", {{"Host", "h"}, {"Origin", "http://h"}, {"Origin", "http://evil"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TestRequest request("POST", "/register", c.headers);
        EXPECT_EQ(isCrossSiteRequest(request), c.crossSite);
    }
}

}  // namespace
}  // namespace lumara
