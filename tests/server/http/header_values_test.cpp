// Parameterised header values: the type, the parameters and what makes a value unreadable.
#include "server/http/header_values.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace lumara {
namespace {

using Parameters = std::vector<std::pair<std::string, std::string>>;

// The value is cut at the first ';' and then loses spaces and tabs at both ends. An empty value
// gives an empty type and is no failure here, whereas parseHeaderValue refuses it.
TEST(HeaderValuesTest, MediaTypeOfDropsParametersAndSpace) {
    EXPECT_EQ(mediaTypeOf("application/x-www-form-urlencoded"), "application/x-www-form-urlencoded");
    EXPECT_EQ(mediaTypeOf(" text/plain ; charset=utf-8"), "text/plain");
    EXPECT_EQ(mediaTypeOf("\ttext/html\t"), "text/html");
    EXPECT_EQ(mediaTypeOf(""), "");
}

TEST(HeaderValuesTest, ParsesTypeAndParameters) {
    struct Case {
        std::string_view text;
        std::string_view type;
        Parameters parameters;
    };
    // Names keep the case they were written in, and parameters keep their order, repeats included:
    // "form-data;name=a;;name=b;" yields name=a, then name=b. A quoted value may be empty, an
    // unquoted one may not.
    const Case cases[] = {
        {"form-data", "form-data", {}},
        {" form-data ; name=a", "form-data", {{"name", "a"}}},
        {"form-data; name=\"a b\"; filename=\"x.txt\"", "form-data", {{"name", "a b"}, {"filename", "x.txt"}}},
        {"form-data;name=a;;name=b;", "form-data", {{"name", "a"}, {"name", "b"}}},  // empty ones skipped
        {"t; n=\"a\\\"b\\\\c\"", "t", {{"n", "a\"b\\c"}}},                           // quoted-pairs resolved
        {"t; n=\"\tx\"", "t", {{"n", "\tx"}}},                                       // a tab may be quoted
        {"t; n=\"\"", "t", {{"n", ""}}},
        {"t; N=v\t", "t", {{"N", "v"}}},
        {"multipart/form-data; boundary=----x", "multipart/form-data", {{"boundary", "----x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseHeaderValue(c.text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->type, c.type);
        // Comparing whole lists of pairs checks names, values, order and number at once.
        Parameters seen;
        for (const auto& parameter : parsed->parameters) seen.emplace_back(parameter.name, parameter.value);
        EXPECT_EQ(seen, c.parameters);
    }
}

// One bad parameter makes the whole value unreadable; the type before it is not returned on its
// own. A space or '/' is refused in a bare value, and control characters other than the tab are
// refused even inside quotes.
TEST(HeaderValuesTest, RefusesWhatIsNoParameterSyntax) {
    for (const std::string_view text : {
             "", " ", "; name=a",                 // no type
             "t; name",                           // no '='
             "t; name =a", "t; name= a",          // space around '='
             "t; =a", "t; name=",                 // no name, no value
             "t; n=a b",                          // a second word
             "t; n=a/b",                          // a separator outside quotes
             "t; n=\"abc", "t; n=\"a\\",          // unterminated
             "t; n=\"a\x01\"", "t; n=\"a\x7f\"",  // control characters
             "t; n=\"a\"b",                       // text after the closing quote
             "t; n\xc3\xa9=a",                    // a name that is no token
         }) {
        // Printed in escaped form, so that control characters and stray bytes can be read in a
        // failure message.
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        EXPECT_FALSE(parseHeaderValue(text));
    }
}

// filename and FILENAME count as one name given twice, while filename* is a name of its own.
// unique yields a pointer only when the count is exactly one, so its result must be tested for
// null before it is dereferenced.
TEST(HeaderValuesTest, CountAndUniqueIgnoreCase) {
    const auto parsed = parseHeaderValue("form-data; Name=a; filename=x; FILENAME=y; filename*=z");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->count("name"), 1u);
    EXPECT_EQ(parsed->count("filename"), 2u);
    EXPECT_EQ(parsed->count("filename*"), 1u);
    EXPECT_EQ(parsed->count("missing"), 0u);
    ASSERT_NE(parsed->unique("NAME"), nullptr);
    EXPECT_EQ(*parsed->unique("NAME"), "a");
    EXPECT_EQ(parsed->unique("filename"), nullptr);  // given twice: no one value
    EXPECT_EQ(parsed->unique("missing"), nullptr);
}

}  // namespace
}  // namespace lumara
