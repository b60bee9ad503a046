// The command line: option syntax, messages, usage listing and integer syntax.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace lumara {
namespace {

// Compared byte for byte, including the tab after four spaces and the quotes around the text
// default but not the integer one. The first line carries the program name that parse() passes by
// default, so the two must change together.
const std::string kUsage =
    "Usage of ./build/lumara:\n"
    "  -port string\n"
    "    \tPort na katerem se bo zagnal server (default \"8080\")\n"
    "  -rate-limit int\n"
    "    \tMaksimalno število zahtev na sekundo (default 3000)\n";

// Takes a vector by value so that tests can pass a braced list. The arguments leave out the
// program name, which goes separately and only shows in the listing.
ParseResult parse(std::vector<std::string_view> args, std::string_view program = "./build/lumara") {
    return parseOptions(program, args);
}

TEST(OptionsTest, DefaultsWithoutArguments) {
    const ParseResult r = parse({});
    EXPECT_FALSE(r.exitStatus);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.options.port, "8080");
    EXPECT_EQ(r.options.rateLimit, 3000);
}

TEST(OptionsTest, AcceptedForms) {
    struct Case {
        std::vector<std::string_view> args;
        std::string port;
        std::int64_t rateLimit;
    };
    // One or two dashes mean the same, and a value may follow "=" or be the next argument. So
    // "--rate-limit=0x10" gives 16 and the following "-port" "1" is still read, while "--port"
    // "--rate-limit" uses up the second word as text and leaves the limit at 3000. Where parsing
    // stops early, options read before that point keep their values and no error is reported.
    const Case cases[] = {
        {{"-port", "9000"}, "9000", 3000},
        {{"--port", "9000"}, "9000", 3000},
        {{"-port=9000"}, "9000", 3000},
        {{"--port=9000"}, "9000", 3000},
        {{"--port="}, "", 3000},  // an empty value is still a value
        {{"--port", ""}, "", 3000},
        {{"--port=a=b"}, "a=b", 3000},   // split at the first '=' only
        {{"--port", "-5"}, "-5", 3000},  // the next argument is taken even with a dash
        {{"--port", "--rate-limit"}, "--rate-limit", 3000},
        {{"--port", "http"}, "http", 3000},  // the port is text; nothing checks it here
        {{"-rate-limit", "10"}, "8080", 10},
        {{"--rate-limit=-1"}, "8080", -1},
        {{"--rate-limit", "-1"}, "8080", -1},
        {{"--rate-limit=0x10", "-port", "1"}, "1", 16},
        {{"--port=1", "--port=2", "-rate-limit=5", "-rate-limit=6"}, "2", 6},  // last one wins
        // Parsing stops at the first non-option, at a lone dash, and after "--".
        {{"extra", "--port=1"}, "8080", 3000},
        {{"--port=1", "extra", "--port=2"}, "1", 3000},
        {{"-", "--port=1"}, "8080", 3000},
        {{"--", "--port=1"}, "8080", 3000},
        {{"--port=1", "--", "--bogus"}, "1", 3000},
        {{"--port=1", "", "--bogus"}, "1", 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ParseResult r = parse(c.args);
        EXPECT_FALSE(r.exitStatus);
        // Arguments left over after parsing stops are dropped without a message.
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.options.port, c.port);
        EXPECT_EQ(r.options.rateLimit, c.rateLimit);
    }
}

TEST(OptionsTest, BadOptionsExitTwoWithTheLineAndTheListing) {
    struct Case {
        std::vector<std::string_view> args;
        // The first output line without its newline; the check below adds that and the listing.
        std::string line;
    };
    // Messages name a flag with one dash however it was typed, so "--verbose=1" is reported as
    // -verbose, but bad syntax is quoted as given. Names match by case and in full: -Port and -p
    // are both unknown. Rejected values are quoted with escapes, which keeps a tab or a stray byte
    // from reaching the terminal raw. A number one past the 64-bit maximum gets its own wording,
    // apart from text that is no number at all.
    const Case cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--verbose=1"}, "flag provided but not defined: -verbose"},
        {{"-Port", "1"}, "flag provided but not defined: -Port"},
        {{"-p"}, "flag provided but not defined: -p"},
        {{"--port=1", "-x", "-h"}, "flag provided but not defined: -x"},  // the first problem decides
        {{"-port"}, "flag needs an argument: -port"},
        {{"--rate-limit"}, "flag needs an argument: -rate-limit"},
        {{"--port=1", "--port"}, "flag needs an argument: -port"},
        {{"---port"}, "bad flag syntax: ---port"},
        {{"-=1"}, "bad flag syntax: -=1"},
        {{"--=1"}, "bad flag syntax: --=1"},
        {{"---"}, "bad flag syntax: ---"},
        {{"--rate-limit", "abc"}, "invalid value \"abc\" for flag -rate-limit: parse error"},
        {{"--rate-limit", "1.5"}, "invalid value \"1.5\" for flag -rate-limit: parse error"},
        {{"--rate-limit="}, "invalid value \"\" for flag -rate-limit: parse error"},
        {{"-rate-limit", " 1"}, "invalid value \" 1\" for flag -rate-limit: parse error"},
        {{"-rate-limit", "9223372036854775808"},
         "invalid value \"9223372036854775808\" for flag -rate-limit: value out of range"},
        {{"-rate-limit=\"\t\xff"}, "invalid value \"\\\"\\t\\xff\" for flag -rate-limit: parse error"},
        {{"--rate-limit=5", "--rate-limit=x"}, "invalid value \"x\" for flag -rate-limit: parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ParseResult r = parse(c.args);
        EXPECT_EQ(r.exitStatus, 2);
        // The message comes first, then the whole listing, in one string; nothing may follow it.
        EXPECT_EQ(r.output, c.line + "\n" + kUsage);
    }
}

TEST(OptionsTest, HelpExitsZeroWithTheListingOnly) {
    // Help ends parsing where it stands, so the unknown -x and the bad rate limit after it are
    // never reported. Options before it are accepted first, and a value given to it, as in "-h=1",
    // is ignored.
    const std::vector<std::vector<std::string_view>> cases = {
        {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-h=1"}, {"--port=1", "-help", "-x"}, {"-h", "--rate-limit=abc"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const ParseResult r = parse(args);
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.output, kUsage);
    }
}

TEST(OptionsTest, ListingNamesTheProgramAsInvoked) {
    // The length passed to substr is that of the expected text: 9 for "Usage of ", 21 for the
    // path, 2 for the colon and newline, and 4 for the start of the next line make 36. Change the
    // name and the count together.
    EXPECT_EQ(parse({"-h"}, "/usr/local/bin/lumara").output.substr(0, 36), "Usage of /usr/local/bin/lumara:\n  -p");
    EXPECT_EQ(parse({"-h"}, "lumara (test)").output.substr(0, 24), "Usage of lumara (test):\n");
    EXPECT_EQ(parse({"-h"}, "").output.substr(0, 18), "Usage of :\n  -port");
    // Everything after the first line of kUsage is reused, since only that line depends on the
    // program name.
    EXPECT_EQ(parse({"-x"}, "a b").output,
              "flag provided but not defined: -x\nUsage of a b:\n" + kUsage.substr(kUsage.find('\n') + 1));
}

TEST(OptionsTest, IntegerSyntax) {
    // The range is uneven: 9223372036854775807 is the largest value, but the smallest is one
    // further from zero. A parser that reads the digits as a positive int64 and then negates would
    // fail on the minimum.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::string_view kOk = "";
    constexpr std::string_view kSyntax = "parse error";
    constexpr std::string_view kRange = "value out of range";
    struct Case {
        // A view with its own length, so that one row can hold a zero byte after the "1"; as a
        // plain C string it would end early and look like a valid number.
        std::string_view text;
        std::string_view error;
        // Compared only when parsing succeeds; the 0 in the error rows is a filler.
        std::int64_t value;
    };
    // The prefix picks the base: 0x10 is 16, 0b101 is 5, and both 0o17 and 017 are 15, so 08 is an
    // error and not eight. A single underscore may stand between digits or right after a prefix,
    // as in 0x_ff for 255, but not at either end or doubled. The widest rows sit on the limits: 63
    // one-bits are exactly the maximum, and 0x8000000000000000 fits only with a minus sign.
    const Case cases[] = {
        {"0", kOk, 0},
        {"-0", kOk, 0},
        {"+7", kOk, 7},
        {"3000", kOk, 3000},
        {"-42", kOk, -42},
        {"0x10", kOk, 16},
        {"0XfF", kOk, 255},
        {"-0x10", kOk, -16},
        {"0o17", kOk, 15},
        {"0O17", kOk, 15},
        {"017", kOk, 15},  // a leading zero alone means octal
        {"00", kOk, 0},
        {"0b101", kOk, 5},
        {"0B1", kOk, 1},
        {"1_000", kOk, 1000},
        {"1_2_3", kOk, 123},
        {"0x_ff", kOk, 255},
        {"0b_1", kOk, 1},
        {"0o_7", kOk, 7},
        {"0_7", kOk, 7},
        {"-1_0", kOk, -10},
        {"9223372036854775807", kOk, kMax},
        {"-9223372036854775808", kOk, kMin},
        {"0x7fffffffffffffff", kOk, kMax},
        {"-0x8000000000000000", kOk, kMin},
        {"0777777777777777777777", kOk, kMax},
        {"0b111111111111111111111111111111111111111111111111111111111111111", kOk, kMax},
        // Syntax errors.
        {"", kSyntax, 0},
        {"+", kSyntax, 0},
        {"-", kSyntax, 0},
        {"--1", kSyntax, 0},
        {"+-1", kSyntax, 0},
        {"abc", kSyntax, 0},
        {"1.5", kSyntax, 0},
        {"1e3", kSyntax, 0},
        {" 1", kSyntax, 0},
        {"1 ", kSyntax, 0},
        {"08", kSyntax, 0},
        {"09", kSyntax, 0},
        {"0x", kSyntax, 0},  // a prefix needs a digit after it
        {"0b", kSyntax, 0},
        {"0o", kSyntax, 0},
        {"0X", kSyntax, 0},
        {"0xg", kSyntax, 0},
        {"0b2", kSyntax, 0},
        {"0o8", kSyntax, 0},
        {"1a", kSyntax, 0},
        {"0x1p4", kSyntax, 0},
        {"_1", kSyntax, 0},
        {"-_1", kSyntax, 0},
        {"1_", kSyntax, 0},
        {"1__2", kSyntax, 0},
        {"0_", kSyntax, 0},
        {"0x_", kSyntax, 0},
        {"0x__1", kSyntax, 0},
        {"0_x1", kSyntax, 0},
        {"_", kSyntax, 0},
        {"\xd9\xa3", kSyntax, 0},  // a non-ASCII digit
        {std::string_view("1\0", 2), kSyntax, 0},
        // Range errors.
        {"9223372036854775808", kRange, 0},
        {"-9223372036854775809", kRange, 0},
        {"0x8000000000000000", kRange, 0},
        {"18446744073709551615", kRange, 0},
        {"18446744073709551616", kRange, 0},
        {"-18446744073709551616", kRange, 0},
        {"0x10000000000000000", kRange, 0},
        {"99999999999999999999x", kRange, 0},    // overflow is found before the bad character
        {"1__99999999999999999999", kRange, 0},  // and before the underscore check
        {"0b11111111111111111111111111111111111111111111111111111111111111111", kRange, 0},
    };
    for (const auto& c : cases) {
        // Copied by length into a string first, so the zero byte and the non-ASCII digit appear in
        // the trace in escaped form.
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        const Result<std::int64_t> parsed = parseInt64(c.text);
        EXPECT_EQ(parsed.error(), c.error);
        // ok() and error() are checked against the same row, so a result that carries a message
        // yet claims success fails.
        EXPECT_EQ(parsed.ok(), c.error.empty());
        if (parsed) {
            EXPECT_EQ(*parsed, c.value);
        }
    }
}

}  // namespace
}  // namespace lumara
