#include "pages/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace lumara {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Copies names and values into strings of their own, so the result stays usable after the body is
// gone; several callers pass a body built on the spot. With the default boundary XyZ a delimiter
// line is --XyZ and the close is --XyZ--.
std::optional<Fields> parse(std::string_view body, std::string_view boundary = "XyZ") {
    const auto fields = parseMultipartForm(body, boundary);
    // A refused body stays nullopt and must not turn into an empty list: a body holding just the
    // close gives an empty list, and the tables tell the two apart.
    if (!fields) return std::nullopt;
    Fields out;
    for (const auto& field : *fields) out.emplace_back(field.name, std::string(field.value));
    return out;
}

TEST(MultipartTest, Boundary) {
    struct Case {
        std::string_view contentType;
        std::optional<std::string> boundary;
    };
    // The length limit is met from both sides: 70 boundary characters are accepted, 71 refused.
    const std::string seventy(70, 'b');
    const std::string seventyOne(71, 'b');
    // Rows hold a string_view of the header value, so tooLong and longest are named strings that
    // outlive the table instead of temporaries.
    const std::string tooLong = "multipart/form-data; boundary=" + seventyOne;
    const std::string longest = "multipart/form-data; boundary=" + seventy;
    const Case cases[] = {
        {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxk", "----WebKitFormBoundary7MA4YWxk"},
        {"Multipart/Form-Data;BOUNDARY=abc", "abc"},
        {"multipart/form-data; charset=utf-8; boundary=abc", "abc"},
        {"multipart/form-data; boundary=abc;", "abc"},
        {"multipart/form-data; boundary=\"a b:c?d=e\"", "a b:c?d=e"},  // quoted: tspecials and spaces
        {"multipart/form-data; boundary=\"a\\bc\"", "abc"},            // a quoted-pair stands for its character
        {longest, seventy},
        {tooLong, std::nullopt},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data; boundary=\"abc", std::nullopt},              // unterminated quote
        {"multipart/form-data; boundary=\"abc \"", std::nullopt},           // may not end in a space
        {"multipart/form-data; boundary=\"a\001b\"", std::nullopt},         // control character
        {"multipart/form-data; boundary=\"a\\\"b\"", std::nullopt},         // '"' is no boundary character
        {"multipart/form-data; boundary=a/b", std::nullopt},                // tspecial unquoted
        {"multipart/form-data; boundary=abc; boundary=def", std::nullopt},  // ambiguous
        {"multipart/form-data; boundary = abc", std::nullopt},
        {"multipart/form-data; =abc", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/x-www-form-urlencoded; boundary=abc", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType);
        EXPECT_EQ(multipartBoundary(c.contentType), c.boundary);
    }
}

TEST(MultipartTest, WellFormedBodies) {
    struct Case {
        std::string_view what;
        std::string body;
        Fields fields;
    };
    const Case cases[] = {
        {"two fields, CRLF",
         "--XyZ\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\nbor\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\ngeslo 123\r\n--XyZ--\r\n",
         {{"username", "bor"}, {"password", "geslo 123"}}},
        {"bare LF line ends",
         "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\n1\n--XyZ\nContent-Disposition: form-data; name=b\n\n2\n--XyZ--",
         {{"a", "1"}, {"b", "2"}}},
        {"preamble, and padding and line ends after the close",
         "This is the preamble.\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ-- \t\r\n"
         "\r\n\n",
         {{"a", "1"}}},
        {"no parts at all", "--XyZ--\r\n", {}},
        {"empty value", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n--XyZ--", {{"a", ""}}},
        {"no value: the delimiter right after the header block",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n--XyZ\r\n"
         "Content-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--XyZ--",
         {{"a", ""}, {"b", "2"}}},
        {"no value before the close",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n--XyZ--",
         {{"a", ""}}},
        {"no value, bare LF line ends",
         "--XyZ\nContent-Disposition: form-data; name=a\n\n--XyZ\nContent-Disposition: form-data; name=b\n\n2\n--XyZ--",
         {{"a", ""}, {"b", "2"}}},
        {"no header block and no value",
         "--XyZ\r\n\r\n--XyZ\r\nContent-Disposition: form-data; name=b\r\n\r\n2\r\n--XyZ--",
         {{"b", "2"}}},
        {"value kept byte for byte",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n  x\r\ny \r\n\r\n--XyZ--",
         {{"a", "  x\r\ny \r\n"}}},
        {"non-ASCII name and value",
         "--XyZ\r\nContent-Disposition: form-data; name=\"ime\xc4\x8d\"\r\n\r\nAna Zalovi\xc4\x8d \xf0\x9f\x8f\xa6\r\n--XyZ--",
         {{"ime\xc4\x8d", "Ana Zalovi\xc4\x8d \xf0\x9f\x8f\xa6"}}},
        {"escaped quote and backslash in the name",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\\\"b\\\\c\"\r\n\r\nv\r\n--XyZ--",
         {{"a\"b\\c", "v"}}},
        {"a semicolon inside the quoted name",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a;b\"\r\n\r\nv\r\n--XyZ--",
         {{"a;b", "v"}}},
        {"duplicate names keep their order",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nfirst\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nsecond\r\n--XyZ--",
         {{"a", "first"}, {"a", "second"}}},
        {"file parts are left out",
         "--XyZ\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\n"
         "file bytes\r\n--XyZ\r\nContent-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n\r\n\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"ext\"; filename*=UTF-8''a.txt\r\n\r\nx\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--",
         {{"a", "1"}}},
        {"other headers and any case",
         "--XyZ\r\ncontent-type: text/plain; charset=utf-8\r\nCONTENT-DISPOSITION: Form-Data; NAME=\"a\"\r\n"
         "X-Other: y\r\n\r\n1\r\n--XyZ--",
         {{"a", "1"}}},
        {"padding after the delimiter",
         "--XyZ \t\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ\t\r\n"
         "Content-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--XyZ--",
         {{"a", "1"}, {"b", "2"}}},
        {"boundary look-alikes inside a value",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--XyZW\r\n--XyZ-y\r\n-XyZ\r\n--Xy\r\n--XyZ--",
         {{"a", "x\r\n--XyZW\r\n--XyZ-y\r\n-XyZ\r\n--Xy"}}},
        {"an epilogue after the close's line end is ignored",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--\r\nepilogue\r\n",
         {{"a", "1"}}},
        {"an epilogue after padding and a bare LF",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ-- \t\nepilogue",
         {{"a", "1"}}},
        {"a part in the epilogue is not read",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nlate\r\n--XyZ--\r\n",
         {{"a", "1"}}},
        {"any bytes in the epilogue, a NUL included",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--\r\n" + std::string("\0\xff", 2),
         {{"a", "1"}}},
        {"a bare CR ends the body after the close",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--\r",
         {{"a", "1"}}},
        {"a preamble that starts like the boundary",
         "--XyZZ\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--",
         {{"a", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(c.body), c.fields);
    }
}

TEST(MultipartTest, MalformedBodiesGiveNothing) {
    struct Case {
        std::string_view what;
        std::string body;
    };
    const std::string good = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
    const Case cases[] = {
        {"empty body", ""},
        {"no delimiter at all", "username=bor&password=x"},
        {"no closing delimiter", good},
        {"cut off inside a value", good + "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2"},
        {"cut off inside the headers", good + "--XyZ\r\nContent-Disposition: form-da"},
        {"cut off after the headers", good + "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n"},
        {"cut off in a delimiter", good + "--Xy"},
        {"delimiter without a line end", good + "--XyZ"},
        {"header line without colon", good + "--XyZ\r\nContent-Disposition form-data; name=b\r\n\r\n2\r\n--XyZ--"},
        {"folded header line", good + "--XyZ\r\nContent-Disposition: form-data;\r\n name=b\r\n\r\n2\r\n--XyZ--"},
        {"header name with a space",
         good + "--XyZ\r\nBad Name: x\r\nContent-Disposition: form-data; name=b\r\n\r\n2\r\n--XyZ--"},
        {"text glued to the close", good + "--XyZ--x"},
        {"text glued to the close, an epilogue after it", good + "--XyZ--garbage\r\nepilogue\r\n"},
        {"text after padding on the close's line", good + "--XyZ-- \tx\r\n"},
        {"a third dash after the close", good + "--XyZ---\r\n"},
        {"a NUL on the close's line", good + std::string("--XyZ--\0\r\n", 10)},
        {"a bare CR and text after the close", good + "--XyZ--\rx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(c.body), std::nullopt);
    }
}

// A well-delimited part that cannot be used as a field costs just itself, unlike the broken bodies
// of the test before, where the framing or the header lines are wrong and nothing is returned.
TEST(MultipartTest, PartsThatAreNoFormFieldsAreSkipped) {
    struct Case {
        std::string_view what;
        std::string part;
    };
    const std::string good = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
    // Carries the close, so the joined body is complete and the row's part is the one thing in it
    // that is unusual.
    const std::string last = "--XyZ\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\n3\r\n--XyZ--";
    const Case cases[] = {
        {"no Content-Disposition", "--XyZ\r\nContent-Type: text/plain\r\n\r\n2\r\n"},
        {"no name", "--XyZ\r\nContent-Disposition: form-data\r\n\r\n2\r\n"},
        {"an empty name", "--XyZ\r\nContent-Disposition: form-data; name=\"\"\r\n\r\n2\r\n"},
        {"two names", "--XyZ\r\nContent-Disposition: form-data; name=a; name=b\r\n\r\n2\r\n"},
        {"another disposition type", "--XyZ\r\nContent-Disposition: attachment; name=\"b\"\r\n\r\n2\r\n"},
        {"unterminated quoted name", "--XyZ\r\nContent-Disposition: form-data; name=\"b\r\n\r\n2\r\n"},
    };
    // The same answer for each row: the part in the middle is gone and reading has resumed
    // correctly at the next delimiter.
    const Fields fields = {{"a", "1"}, {"c", "3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(good + c.part + last), fields);
    }
    // Of two dispositions the first one names the part.
    EXPECT_EQ(parse("--XyZ\r\nContent-Disposition: form-data; name=a\r\nContent-Disposition: form-data; name=b\r\n"
                    "\r\n2\r\n--XyZ--"),
              (Fields{{"a", "2"}}));
}

TEST(MultipartTest, InvalidBoundaryArgumentGivesNothing) {
    // With an empty boundary the delimiter would shrink to -- and the close to ----, and this body
    // would then parse as one field a with value 1. The nullopt therefore shows that the boundary
    // argument itself is checked.
    const std::string body = "--\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n----";
    EXPECT_EQ(parse(body, ""), std::nullopt);
    EXPECT_EQ(parse("--a\nb\n--a--", "a\nb"), std::nullopt);
}

// Each part is the same field f with value v and ends in CRLF, so the next delimiter starts a
// line. For 0 parts the body is the close alone.
std::string partsBody(std::size_t parts) {
    std::string body;
    for (std::size_t i = 0; i < parts; ++i) body += "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n";
    return body + "--XyZ--\r\n";
}

TEST(MultipartTest, Bounds) {
    // The limit is inclusive: kMaxMultipartParts parts come back in full, and one more refuses the
    // whole body instead of cutting the list short.
    const auto atLimit = parseMultipartForm(partsBody(kMaxMultipartParts), "XyZ");
    ASSERT_TRUE(atLimit);
    EXPECT_EQ(atLimit->size(), kMaxMultipartParts);
    EXPECT_EQ(parseMultipartForm(partsBody(kMaxMultipartParts + 1), "XyZ"), std::nullopt);

    // One part's header block may not run past its bound.
    const std::string filler = "X-Filler: " + std::string(kMaxPartHeaderBytes, 'x') + "\r\n";
    // The filler line alone has kMaxPartHeaderBytes + 12 bytes: ten for its name, colon and space,
    // and two for CRLF. It is over the bound before Content-Disposition is reached.
    EXPECT_EQ(parse("--XyZ\r\n" + filler + "Content-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ--"), std::nullopt);

    // Nor all of them together, even when each one is within its own.
    const std::string header = "X-Filler: " + std::string(kMaxPartHeaderBytes / 2, 'x') + "\r\n";
    std::string many;
    // Counts the filler lines alone and stops once their sum is above kMaxMultipartHeaderBytes, so
    // the true header total, with the Content-Disposition lines added, is above it as well.
    for (std::size_t size = 0; size <= kMaxMultipartHeaderBytes; size += header.size())
        many += "--XyZ\r\n" + header + "Content-Disposition: form-data; name=a\r\n\r\n1\r\n";
    EXPECT_EQ(parse(many + "--XyZ--"), std::nullopt);
}

TEST(MultipartTest, HugeValuesAndHostileFillersStayCorrect) {
    // 8 MiB, or 8,388,608 bytes, must pass as one value and leave the field after it readable.
    const std::string big(8 * 1024 * 1024, 'a');
    const auto fields = parse("--XyZ\r\nContent-Disposition: form-data; name=\"big\"\r\n\r\n" + big +
                              "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--XyZ--");
    ASSERT_TRUE(fields);
    ASSERT_EQ(fields->size(), 2u);
    EXPECT_EQ((*fields)[0].second.size(), big.size());
    EXPECT_EQ((*fields)[1], (std::pair<std::string, std::string>{"b", "2"}));

    // Millions of near-delimiters: the search must stay linear (this finishes in milliseconds).
    std::string nearMisses;
    // Seven bytes that match a line end and the entire delimiter and fail on the x behind it, 2.8
    // million bytes in total. With no close anywhere, the search has to reach the end before it
    // can give nullopt.
    for (int i = 0; i < 400000; ++i) nearMisses += "\n--XyZx";
    EXPECT_EQ(parse("--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n" + nearMisses), std::nullopt);
    // Four MiB of line feeds make each byte a possible line end before a delimiter, with no
    // delimiter to find.
    EXPECT_EQ(parse(std::string(4 * 1024 * 1024, '\n')), std::nullopt);
}

}  // namespace
}  // namespace lumara
