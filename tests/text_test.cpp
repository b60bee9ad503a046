// The shared text tools: case folding, comparison, trimming, tokens, UTF-8 and decimals.
#include "text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

namespace lumara {
namespace {

// Runs the text helpers on fixed inputs and compares the results with values written out here. The
// per-character helpers for lower case and tokens go through all 256 byte values, while the string
// helpers use tables of boundary cases. The tests share no state and can run in any order. Checks
// are EXPECT rather than ASSERT, so a failing row is reported and the remaining rows still run.
TEST(TextTest, AsciiLowerChangesLettersOnly) {
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        // The range test uses the int, not the char, because bytes from 128 up turn negative where
        // char is signed. 'A' is 65 and must give 97, 'a'; byte 200 lies outside the range and
        // must come back unchanged.
        const char expected = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : c;
        EXPECT_EQ(asciiLower(c), expected) << byte;
    }
    // The neighbours of the letters stay apart from the lower-case range.
    EXPECT_EQ(asciiLower('@'), '@');
    EXPECT_EQ(asciiLower('['), '[');
}

TEST(TextTest, CaseInsensitiveComparisons) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // Several unequal rows differ in bit 0x20 alone, which is what separates 'A' from 'a'. For
    // example 0x8c | 0x20 is 0xac, so folding by that bit without a letter check would call the
    // two-byte row equal. The last row needs an explicit length, since a view made from the bare
    // literal would stop at the NUL.
    const Case cases[] = {
        {"", "", true},
        {"Content-Type", "content-type", true},
        {"COOKIE", "cookie", true},
        {"chunked", "chunke", false},
        {"@", "`", false},  // '@' | 0x20 would be '`'
        {"[", "{", false},
        {"\xc4\x8c", "\xc4\xac", false},  // only ASCII letters fold
        {std::string_view("a\0", 2), "a", false},
    };
    for (const auto& c : cases) {
        // PrintToString quotes the text and escapes control bytes, so a NUL or a stray byte stays
        // readable in the failure message.
        SCOPED_TRACE(testing::PrintToString(std::string(c.a)) + " " + testing::PrintToString(std::string(c.b)));
        EXPECT_EQ(iequals(c.a, c.b), c.equal);
        // Swapped arguments must agree, which also puts the shorter text on either side.
        EXPECT_EQ(iequals(c.b, c.a), c.equal);
    }

    EXPECT_TRUE(startsWithNoCase("HTTP://host/", "http://"));
    EXPECT_TRUE(startsWithNoCase("abc", ""));
    EXPECT_TRUE(startsWithNoCase("abc", "ABC"));
    // A text shorter than the prefix is no match, even though all its characters agree.
    EXPECT_FALSE(startsWithNoCase("ab", "abc"));
    EXPECT_FALSE(startsWithNoCase("@bc", "`b"));
}

TEST(TextTest, TrimOwsDropsSpacesAndTabsOnly) {
    struct Case {
        std::string_view in, out;
    };
    // The last row is a no-break space in UTF-8, which must stay whole: trimming works on single
    // bytes and knows space and tab alone.
    const Case cases[] = {
        {"", ""},
        {" ", ""},
        {" \t \t", ""},
        {"a", "a"},
        {"  a b  ", "a b"},
        {"\ta\t", "a"},
        {"\r\na\r\n", "\r\na\r\n"},  // line ends are no white space here
        {"\xc2\xa0x", "\xc2\xa0x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        EXPECT_EQ(trimOws(c.in), c.out);
    }
}

TEST(TextTest, TrimWithLineEndsDropsThemToo) {
    struct Case {
        std::string_view in, out;
    };
    // Vertical tab and form feed stay, so isspace, which accepts both, could not stand in for the
    // check.
    const Case cases[] = {
        {"", ""},
        {"\r\n \t", ""},
        {"\r\na b\r\n", "a b"},
        {" \t5-9\n", "5-9"},
        {"a\r\nb", "a\r\nb"},  // only around the text
        {"\va\f", "\va\f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        EXPECT_EQ(trimOwsAndLineEnds(c.in), c.out);
    }
    // isOws keeps the narrower set: the line ends trimmed above do not count as white space for
    // it.
    EXPECT_TRUE(isOws(' '));
    EXPECT_TRUE(isOws('\t'));
    EXPECT_FALSE(isOws('\r'));
    EXPECT_FALSE(isOws('\n'));
}

TEST(TextTest, ParseDecimalDigitsUpToTheLimit) {
    struct Case {
        std::string_view text;
        std::uint64_t limit;
        std::optional<std::uint64_t> value;
    };
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The limit is inclusive, and leading zeros are accepted. 18446744073709551616 is 2^64, which
    // would wrap to 0 in 64 bits, so overflow has to be noticed before the limit is compared.
    // Signs, spaces and separators refuse the whole text instead of ending the number early.
    const Case cases[] = {
        {"0", 0, 0},
        {"1", 0, std::nullopt},
        {"065535", 65535, 65535},
        {"65536", 65535, std::nullopt},
        {"9223372036854775807", 9223372036854775807u, 9223372036854775807u},
        {"9223372036854775808", 9223372036854775807u, std::nullopt},
        {"18446744073709551615", kMax, kMax},
        {"18446744073709551616", kMax, std::nullopt},
        {"99999999999999999999999", kMax, std::nullopt},
        {"", kMax, std::nullopt},
        {"+1", kMax, std::nullopt},
        {"-0", kMax, std::nullopt},
        {" 1", kMax, std::nullopt},
        {"1 ", kMax, std::nullopt},
        {"1_000", kMax, std::nullopt},
        {"0x1", kMax, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Comparing optionals keeps a parsed 0 apart from a refusal, which is nullopt.
        EXPECT_EQ(parseDecimal(c.text, c.limit), c.value);
    }
}

TEST(TextTest, TokenCharactersAreTheHttpSet) {
    const std::string_view tokenSymbols = "!#$%&'*+-.^_`|~";
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        const bool alnum = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
        const bool expected = alnum || (byte != 0 && tokenSymbols.find(c) != std::string_view::npos);
        EXPECT_EQ(isTokenChar(c), expected) << byte;
    }
    // A token needs at least one character, and a NUL inside the view's length counts as a
    // character that is not allowed.
    EXPECT_TRUE(isToken("Content-Type"));
    EXPECT_TRUE(isToken("filename*"));
    EXPECT_FALSE(isToken(""));
    EXPECT_FALSE(isToken("a b"));
    EXPECT_FALSE(isToken("a:"));
    EXPECT_FALSE(isToken(std::string_view("a\0", 2)));
}

TEST(TextTest, DecodeUtf8) {
    struct Case {
        std::string_view in;
        char32_t codePoint;
        std::size_t length;
        bool valid;
    };
    // The valid rows sit on the edges of each length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
    // 0x10000. For e2 82 ac the payload bits are 2, 0x02 and 0x2c, giving 0x2000 + 0x80 + 0x2c =
    // 0x20AC. The overlong, surrogate and too-large rows starting with e0, ed, f0 and f4 have
    // well-formed continuation bytes, so the second byte's range must depend on the first.
    const Case cases[] = {
        {"a", U'a', 1, true},
        {std::string_view("\0", 1), 0, 1, true},
        {"\x7f", 0x7F, 1, true},
        {"\xc2\x80", 0x80, 2, true},
        {"\xc4\x8d!", U'č', 2, true},  // only the first sequence is read
        {"\xdf\xbf", 0x7FF, 2, true},
        {"\xe0\xa0\x80", 0x800, 3, true},
        {"\xe2\x82\xac", U'€', 3, true},
        {"\xed\x9f\xbf", 0xD7FF, 3, true},
        {"\xee\x80\x80", 0xE000, 3, true},
        {"\xef\xbf\xbf", 0xFFFF, 3, true},
        {"\xf0\x90\x80\x80", 0x10000, 4, true},
        {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
        // Invalid: one byte taken, U+FFFD reported.
        {"\x80", 0xFFFD, 1, false},  // a continuation byte alone
        {"\xbf", 0xFFFD, 1, false},
        {"\xc0\x80", 0xFFFD, 1, false},  // overlong forms
        {"\xc1\xbf", 0xFFFD, 1, false},
        {"\xe0\x9f\xbf", 0xFFFD, 1, false},
        {"\xf0\x8f\xbf\xbf", 0xFFFD, 1, false},
        {"\xed\xa0\x80", 0xFFFD, 1, false},  // a surrogate
        {"\xed\xbf\xbf", 0xFFFD, 1, false},
        {"\xf4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
        {"\xf5\x80\x80\x80", 0xFFFD, 1, false},
        {"\xff", 0xFFFD, 1, false},
        {"\xc4", 0xFFFD, 1, false},  // cut off
        {"\xe2\x82", 0xFFFD, 1, false},
        {"\xf0\x9f\x98", 0xFFFD, 1, false},
        {"\xc4z", 0xFFFD, 1, false},  // a second byte that is no continuation
        {"\xe2\x82z", 0xFFFD, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        const UTF8Char decoded = decodeUTF8(c.in);
        EXPECT_EQ(static_cast<std::uint32_t>(decoded.codePoint), static_cast<std::uint32_t>(c.codePoint));
        // Length is 1 for invalid input too, so a loop that advances by it moves on and looks at
        // the next byte afresh.
        EXPECT_EQ(decoded.length, c.length);
        EXPECT_EQ(decoded.valid, c.valid);
    }

    EXPECT_TRUE(isValidUTF8(""));
    EXPECT_TRUE(isValidUTF8("Ana Zalovič 🏦 €"));
    EXPECT_FALSE(isValidUTF8("Ana \xff"));
    EXPECT_FALSE(isValidUTF8("\xe2\x82"));  // cut off at the end
    EXPECT_FALSE(isValidUTF8("a\xed\xa0\x80z"));
}

TEST(TextTest, AppendDecimal) {
    // Being generic, the lambda passes each value on in its own type, signed or unsigned. The "n="
    // already in the string shows that digits are appended and earlier text is kept.
    const auto decimal = [](auto value) {
        std::string out = "n=";
        appendDecimal(out, value);
        return out;
    };
    EXPECT_EQ(decimal(0), "n=0");
    EXPECT_EQ(decimal(-42), "n=-42");
    EXPECT_EQ(decimal(std::uint16_t{65535}), "n=65535");
    EXPECT_EQ(decimal(std::numeric_limits<std::uint64_t>::max()), "n=18446744073709551615");
    // The smallest value has no positive counterpart in int64_t, whose maximum ends in 807, so
    // negating it in that type would overflow.
    EXPECT_EQ(decimal(std::numeric_limits<std::int64_t>::min()), "n=-9223372036854775808");
}

TEST(TextTest, StringHashFindsStringKeysByView) {
    // Lookup by string_view without building a std::string needs both a transparent hash and the
    // transparent std::equal_to<>.
    std::unordered_set<std::string, StringHash, std::equal_to<>> names{"bvrelnik", "azalovic"};
    const std::string_view wanted = "azalovic";
    EXPECT_TRUE(names.contains(wanted));
    EXPECT_FALSE(names.contains(std::string_view("azalovi")));
    // The standard gives a string and a view of the same characters equal std::hash values;
    // matching that keeps stored keys and looked-up views in the same bucket.
    EXPECT_EQ(StringHash{}(wanted), std::hash<std::string_view>{}(wanted));
}

}  // namespace
}  // namespace lumara
