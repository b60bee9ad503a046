// The command line as an operator meets it: help, bad options and their exit statuses, and a
// rate limit given in another base reaching the banner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"

namespace lumara::test {
namespace {

std::string listingFor(const std::string& program) {
    return "Usage of " + program +
           ":\n"
           "  -port string\n"
           "    \tPort na katerem se bo zagnal server (default \"8080\")\n"
           "  -rate-limit int\n"
           "    \tMaksimalno število zahtev na sekundo (default 3000)\n";
}

// The same executable reached through a path with a redundant "." segment: the listing must
// show that path as written, not a resolved one.
std::string roundaboutPath() {
    const std::string path = LUMARA_BINARY;
    const std::size_t slash = path.rfind('/');
    return path.substr(0, slash) + "/." + path.substr(slash);
}

TEST(CliTest, HelpPrintsTheListingAndExitsZero) {
    struct Case {
        std::string flag, program;
    };
    const Case cases[] = {
        {"-h", LUMARA_BINARY},
        {"-help", LUMARA_BINARY},
        {"--help", roundaboutPath()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag + " " + c.program);
        LumaraProcess p({c.flag, "--port", "1"}, {}, c.program);
        ASSERT_EQ(p.waitExit(), 0);
        EXPECT_EQ(p.err(), listingFor(c.program));
        EXPECT_EQ(p.out(), "");
    }
}

TEST(CliTest, BadOptionsExitTwoWithTheirLineAndTheListing) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"--verbose"}, "flag provided but not defined: -verbose"},
        {{"--port"}, "flag needs an argument: -port"},
        {{"--rate-limit", "abc"}, "invalid value \"abc\" for flag -rate-limit: parse error"},
        {{"--rate-limit", "1.5"}, "invalid value \"1.5\" for flag -rate-limit: parse error"},
        {{"--rate-limit=99999999999999999999"},
         "invalid value \"99999999999999999999\" for flag -rate-limit: value out of range"},
        // A code point no Unicode version assigns, and a bidi override, are shown escaped.
        {{"-rate-limit=\xcd\xb8"}, "invalid value \"\\u0378\" for flag -rate-limit: parse error"},
        {{"-rate-limit=1\xe2\x80\xae"
          "2"},
         "invalid value \"1\\u202e2\" for flag -rate-limit: parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        LumaraProcess p(c.args, {}, LUMARA_BINARY);
        ASSERT_EQ(p.waitExit(), 2);
        EXPECT_EQ(p.err(), c.line + "\n" + listingFor(LUMARA_BINARY));
        EXPECT_EQ(p.out(), "");  // no banner
    }
}

TEST(CliTest, HexRateLimitReachesTheBanner) {
    RunningServer server = startServer({"--rate-limit=0x10"});
    const std::string port = std::to_string(server.port);
    const std::string banner = bannerFor(port, "16");
    ASSERT_TRUE(server.process->waitForOut(banner)) << server.process->out();
    EXPECT_EQ(server.process->out(), banner);
    EXPECT_TRUE(server.process->running());
}

}  // namespace
}  // namespace lumara::test
