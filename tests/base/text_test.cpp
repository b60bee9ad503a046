// The shared text tools: case folding, comparison, trimming, tokens, UTF-8, decimals and quoting.
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

namespace lumara {
namespace {

// Pins down the byte-level rules of the text helpers, mostly with tables that pair an input with
// its exact result. Where a byte or code point range decides the answer, the tables use its edges,
// and two tests walk through all 256 byte values. The helpers for comparing, trimming and parsing
// work on ASCII alone, while the UTF-8 decoder, the quoting and the printability check deal in
// whole code points. Inputs holding a NUL byte are built with an explicit length, since a view
// made from a plain literal would stop there.
TEST(TextTest, AsciiLowerChangesLettersOnly) {
    // The counter is an int because a char cannot reach 256 and the loop would not end. Where char
    // is signed, the cast turns 128 to 255 into negative values, so those are tried too.
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        // Upper and lower case lie 32 apart in ASCII: 'A' is 65 and 'a' is 97. Every byte outside
        // 'A' to 'Z' must come back unchanged.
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
    // The pairs marked false differ in a way a careless comparison would miss: one byte of length,
    // a trailing NUL, or just the bit 0x20. In the two-byte letters, 0x8c with that bit set is
    // 0xac, yet they must stay different because neither byte is an ASCII letter.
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
        SCOPED_TRACE(testing::PrintToString(std::string(c.a)) + " " + testing::PrintToString(std::string(c.b)));
        EXPECT_EQ(iequals(c.a, c.b), c.equal);
        // Comparing in both orders catches a check that looks at one length only: "chunke" is a
        // prefix of "chunked", so such a check could pass one way round and fail the other.
        EXPECT_EQ(iequals(c.b, c.a), c.equal);
    }

    EXPECT_TRUE(startsWithNoCase("HTTP://host/", "http://"));
    // An empty prefix matches every text, and a prefix as long as the text matches when all its
    // letters do.
    EXPECT_TRUE(startsWithNoCase("abc", ""));
    EXPECT_TRUE(startsWithNoCase("abc", "ABC"));
    // A text shorter than the prefix must give false without reading past the end of the text.
    EXPECT_FALSE(startsWithNoCase("ab", "abc"));
    // '@' and '`' differ only in the bit 0x20, so a prefix check that set this bit in every byte
    // would wrongly accept the pair.
    EXPECT_FALSE(startsWithNoCase("@bc", "`b"));
}

TEST(TextTest, TrimOwsDropsSpacesAndTabsOnly) {
    struct Case {
        std::string_view in, out;
    };
    // Text made of blanks alone trims to empty, and blanks inside the text stay. The last row is a
    // UTF-8 no-break space, whose two bytes are neither space nor tab and so are kept.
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
    // Vertical tab and form feed stay, although std::isspace counts them as white space in the
    // default locale; a trim built on that function would fail the last row.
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
    EXPECT_TRUE(isOws(' '));
    EXPECT_TRUE(isOws('\t'));
    // The line ends that trimOwsAndLineEnds removes are still not OWS by themselves, so isOws
    // cannot stand in for its character test.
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
    // The limit is inclusive: 65535 passes a limit of 65535 and 65536 does not. Leading zeros are
    // allowed. One more than the 64-bit maximum would wrap round to 0, so overflow has to be
    // noticed before the comparison with the limit. An empty optional means refused, which keeps
    // it apart from a parsed 0.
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
        EXPECT_EQ(parseDecimal(c.text, c.limit), c.value);
    }
}

TEST(TextTest, IsDecimalTakesDigitsAloneOfAnyLength) {
    // No value is computed here, so the long run of nines passes although parseDecimal refuses it
    // under every limit.
    for (const std::string_view digits : {"0", "007", "99999999999999999999999"})
        EXPECT_TRUE(isDecimal(digits)) << digits;
    // '/' and ':' are the ASCII neighbours of '0' and '9', so they show a range check that is off
    // by one at either end.
    for (const std::string_view other : {"", "+1", "-0", " 1", "1 ", "1_000", "0x1", "1/", ":"})
        EXPECT_FALSE(isDecimal(other)) << other;
}

TEST(TextTest, TokenCharactersAreTheHttpSet) {
    const std::string_view tokenSymbols = "!#$%&'*+-.^_`|~";
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        const bool alnum = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
        // The expected set is built from letters, digits and the symbol list, independently of
        // isTokenChar, so a character wrongly added to the function fails just like one left out.
        const bool expected = alnum || (byte != 0 && tokenSymbols.find(c) != std::string_view::npos);
        EXPECT_EQ(isTokenChar(c), expected) << byte;
    }
    EXPECT_TRUE(isToken("Content-Type"));
    EXPECT_TRUE(isToken("filename*"));
    EXPECT_FALSE(isToken(""));
    EXPECT_FALSE(isToken("a b"));
    EXPECT_FALSE(isToken("a:"));
    // With the length given, the view keeps its NUL and must be refused; without it the view would
    // be "a", a valid token.
    EXPECT_FALSE(isToken(std::string_view("a\0", 2)));
}

TEST(TextTest, DecodeUtf8) {
    struct Case {
        std::string_view in;
        char32_t codePoint;
        std::size_t length;
        bool valid;
    };
    // The valid rows include the first and last code point of each encoded length, such as 0x80
    // and 0x7FF for two bytes. For the euro sign, e2 82 ac gives the payloads 2, 2 and 0x2C, and 2
    // * 4096 + 2 * 64 + 0x2C is 0x20AC.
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
        // An invalid sequence reports length 1 even when later bytes looked right, so a caller
        // stepping by the length always advances and reads a following character such as the z in
        // "\xe2\x82z" by itself.
        EXPECT_EQ(decoded.length, c.length);
        EXPECT_EQ(decoded.valid, c.valid);
    }

    EXPECT_TRUE(isValidUTF8(""));
    EXPECT_TRUE(isValidUTF8("Ana Zalovič 🏦 €"));
    EXPECT_FALSE(isValidUTF8("Ana \xff"));
    EXPECT_FALSE(isValidUTF8("\xe2\x82"));  // cut off at the end
    // The surrogate sits between valid letters, so neither the first nor the last character alone
    // can decide the answer.
    EXPECT_FALSE(isValidUTF8("a\xed\xa0\x80z"));
}

TEST(TextTest, AppendDecimal) {
    // The generic parameter keeps each argument's own integer type, and the starting "n=" shows
    // that digits are added behind existing text instead of replacing it.
    const auto decimal = [](auto value) {
        std::string out = "n=";
        appendDecimal(out, value);
        return out;
    };
    EXPECT_EQ(decimal(0), "n=0");
    EXPECT_EQ(decimal(-42), "n=-42");
    EXPECT_EQ(decimal(std::uint16_t{65535}), "n=65535");
    EXPECT_EQ(decimal(std::numeric_limits<std::uint64_t>::max()), "n=18446744073709551615");
    // The magnitude of this minimum does not fit in std::int64_t, so code that negated the value
    // before writing its digits would overflow.
    EXPECT_EQ(decimal(std::numeric_limits<std::int64_t>::min()), "n=-9223372036854775808");
}

TEST(TextTest, StringHashFindsStringKeysByView) {
    // Lookup by std::string_view needs both a transparent hash and std::equal_to<>; without either
    // one, contains would accept only the key type, and a view does not convert to std::string
    // implicitly.
    std::unordered_set<std::string, StringHash, std::equal_to<>> names{"bvrelnik", "azalovic"};
    const std::string_view wanted = "azalovic";
    EXPECT_TRUE(names.contains(wanted));
    EXPECT_FALSE(names.contains(std::string_view("azalovi")));
    // The standard gives a string and a view of the same characters equal hashes, so agreeing with
    // std::hash of the view lets a key and its view meet in the same bucket.
    EXPECT_EQ(StringHash{}(wanted), std::hash<std::string_view>{}(wanted));
}

TEST(TextTest, Quoting) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"abc 1.5", R"("abc 1.5")"},
        {"'", R"("'")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string_view("\0", 1), R"("\x00")"},
        {"\x1b[1m", R"("\x1b[1m")"},
        {"\x7f", R"("\x7f")"},
        {"č Ž", R"("č Ž")"},
        {"🏦", R"("🏦")"},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // an encoded U+FFFD is a printable character
        // Bytes that are not UTF-8, one escape per byte.
        {"\xff", R"("\xff")"},
        {"a\xc4", R"("a\xc4")"},
        {"\xc4z", R"("\xc4z")"},
        {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
        {"\xe0\x80\x80", R"("\xe0\x80\x80")"},          // overlong
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
        {"\xe2\x82", R"("\xe2\x82")"},                  // truncated
        {"\x80", R"("\x80")"},
        // Characters that print nothing visible.
        {"\xc2\x85", R"("\u0085")"},
        {"\xc2\xa0", R"("\u00a0")"},
        {"\xc2\xad", R"("\u00ad")"},
        {"\xe2\x80\x8b", R"("\u200b")"},
        {"\xe2\x80\xa8", R"("\u2028")"},
        {"\xe2\x80\xa9", R"("\u2029")"},
        {"\xe2\x80\xae", R"("\u202e")"},
        {"\xe3\x80\x80", R"("\u3000")"},
        {"\xef\xbb\xbf", R"("\ufeff")"},
        {"\xee\x80\x80", R"("\ue000")"},
        {"\xef\xbf\xbe", R"("\ufffe")"},
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
        {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
        {"\xf0\x9f\xbf\xbf", R"("\U0001ffff")"},
        {"\xf1\x90\x80\x80", R"("\U00050000")"},  // an unassigned plane
        {"\xcd\xb8", R"("\u0378")"},              // unassigned inside the Greek block
        {"\xd4\xb0", R"("\u0530")"},              // unassigned before the Armenian letters
        {"\xf0\x90\x81\x9e", R"("\U0001005e")"},  // unassigned inside Linear B
        {"a\xe2\x80\xae"
         "b",
         R"("a\u202eb")"},  // a bidi override is never shown raw
        // Their printable neighbours stay as they are.
        {"\xc2\xa1", "\"\xc2\xa1\""},
        {"\xe2\x80\x90", "\"\xe2\x80\x90\""},
        {"\xe3\x80\x81", "\"\xe3\x80\x81\""},
        {"\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},  // a variation selector
        {"é 中 € 😀", "\"é 中 € 😀\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        EXPECT_EQ(quoted(c.in), c.out);
    }
}

// Neighbours on both sides of an edge stand in opposite lists: U+0377 and U+037A print while
// U+0378 and U+0379 between them do not, and U+2A6DF prints while U+2A6E0 does not. A table that
// is one entry too long or too short therefore fails.
TEST(TextTest, PrintsAsItselfFollowsTheGeneralCategory) {
    // Letters, marks, numbers, punctuation, symbols and the ASCII space, with the code points
    // around the gaps between them, and ranges the database gives by their first and last
    // code point only (CJK ideographs, Hangul syllables, Tangut).
    const char32_t printable[] = {
        U' ',   U'~',   0xA1,    U'é',    0x0300,  0x0377,  0x037A,  0x0531,  U'€',
        0x3001, 0xFFFD, 0x1005D, 0x10080, 0x1F600, 0xE0100, 0x3400,  0x4DBF,  0x4E00,
        U'中',  0x9FFF, 0xAC00,  0xD7A3,  0x17000, 0x20000, 0x2A6DF, 0x31350, 0x323AF,
    };
    // Controls, separators other than the space, format and bidi characters, surrogates, private
    // use, noncharacters and unassigned code points.
    const char32_t escaped[] = {
        0x00,    0x1F,    0x7F,    0x85,    0xA0,    0xAD,     0x0378,   0x0379, 0x0530,  0x0600,  0x1680, 0x200B,
        0x200D,  0x2028,  0x202E,  0x2066,  0x3000,  0xD800,   0xDFFF,   0xE000, 0xF8FF,  0xFDD0,  0xFEFF, 0xFFFE,
        0x1005E, 0x1007F, 0x50000, 0xE0001, 0xF0000, 0x10FFFD, 0x10FFFF, 0xD7A4, 0x2A6E0, 0x323B0,
    };
    // The two arrays differ in length and so in type; viewing both as spans lets one list hold
    // them, each paired with the answer expected for all its code points.
    for (const auto& [codePoints, prints] : {std::pair{std::span<const char32_t>(printable), true},
                                             std::pair{std::span<const char32_t>(escaped), false}}) {
        for (const char32_t c : codePoints) {
            EXPECT_EQ(printsAsItself(c), prints) << "U+" << std::hex << static_cast<std::uint32_t>(c);
        }
    }
}

}  // namespace
}  // namespace lumara
