// An answer's bytes: status line, fields, framing the server owns, HEAD, refusals, the Date.
#include "server/http/wire_format.h"

#include <time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <regex>
#include <string>

#include "server/http/responses.h"

namespace lumara {
namespace {

/// The head with its Date line taken out, so that cases can state the rest exactly.
std::string withoutDate(const std::string& head) {
    // The pattern stops at the first CR, so the field after Date stays in place. It is
    // case-sensitive: a handler's "DATE: y" that got through would not be cut out here and would
    // fail the comparison.
    static const std::regex date("Date: [^\r]*\r\n");
    return std::regex_replace(head, date, "");
}

// Fields are added in the order of the vector, which the expected heads rely on. The parameters
// are taken by value so that the values and the body can be moved into the response.
Response make(int status, std::vector<std::pair<std::string, std::string>> fields, std::string body) {
    Response response;
    response.status = status;
    for (auto& [name, value] : fields) response.add(name, std::move(value));
    response.body = std::move(body);
    return response;
}

TEST(SerializeHeadTest, StatusLineFieldsAndFraming) {
    struct Case {
        std::string label;
        Response response;
        // Major and minor digits run together: 11 is written as HTTP/1.1 and 10 as HTTP/1.0.
        unsigned version;
        BodyMode bodyMode;
        ConnectionMode connectionMode;
        std::string head, body;
    };
    // Each head is compared whole, so the order counts too: status line, the handler's fields,
    // nosniff, Content-Length, Connection. Connection appears only where the mode differs from the
    // version's default: keep-alive is spelled out for 1.0, close for 1.1. With the body omitted,
    // the length comes from the body if there is one (5 for "hello"), else from the handler's own
    // field (42), else it is left out.
    const Case cases[] = {
        {"plain", make(200, {{"Content-Type", "text/plain"}}, "hi"), 11, BodyMode::send, ConnectionMode::keepAlive,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 2\r\n\r\n",
         "hi"},
        {"HTTP/1.0 kept alive", make(404, {}, "x"), 10, BodyMode::send, ConnectionMode::keepAlive,
         "HTTP/1.0 404 Not Found\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\n",
         "x"},
        {"closing", make(200, {}, ""), 11, BodyMode::send, ConnectionMode::close,
         "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", ""},
        {"HEAD: the length, no body", make(200, {}, "hello"), 11, BodyMode::omit, ConnectionMode::keepAlive,
         "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 5\r\n\r\n", ""},
        {"HEAD described by its handler", make(200, {{"Content-Length", "42"}}, ""), 11, BodyMode::omit,
         ConnectionMode::keepAlive, "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 42\r\n\r\n",
         ""},
        {"HEAD with neither", make(200, {}, ""), 11, BodyMode::omit, ConnectionMode::keepAlive,
         "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\n\r\n", ""},
        {"handler's framing fields dropped",
         make(200, {{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}, {"connection", "x"}, {"DATE", "y"}},
              "ab"),
         11, BodyMode::send, ConnectionMode::keepAlive,
         "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 2\r\n\r\n", "ab"},
        {"line breaks in values, bad names", make(303, {{"Location", "/a\r\nSet-Cookie: x"}, {"Bad Name", "v"}}, ""),
         11, BodyMode::send, ConnectionMode::keepAlive,
         "HTTP/1.1 303 See Other\r\nLocation: /a  Set-Cookie: x\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 0\r\n\r\n",
         ""},
        {"fixed fields beside copied ones, in the order added",
         [] {
             // Built by hand because make() only goes through add(), while this case mixes both
             // ways of adding a field.
             Response r;
             r.addFixed("Cache-Control", "no-store");
             // A lone CR becomes one space, where the CRLF of the case above becomes two: each
             // byte is replaced on its own.
             r.add("Location", "/a\rb");
             r.addFixed("X-Frame-Options", "DENY");
             r.addFixed("Content-Length", "7");  // the server's own, fixed or not
             return r;
         }(),
         11, BodyMode::send, ConnectionMode::keepAlive,
         "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nLocation: /a b\r\nX-Frame-Options: DENY\r\n"
         "X-Content-Type-Options: nosniff\r\nContent-Length: 0\r\n\r\n",
         ""},
        {"no body on 304", make(304, {}, "ignored"), 11, BodyMode::send, ConnectionMode::keepAlive,
         "HTTP/1.1 304 Not Modified\r\nX-Content-Type-Options: nosniff\r\n\r\n", ""},
        {"the handler's own nosniff, not repeated", make(200, {{"x-content-type-options", "nosniff"}}, ""), 11,
         BodyMode::send, ConnectionMode::keepAlive,
         "HTTP/1.1 200 OK\r\nx-content-type-options: nosniff\r\nContent-Length: 0\r\n\r\n", ""},
        {"unknown status", make(299, {}, ""), 11, BodyMode::send, ConnectionMode::keepAlive,
         "HTTP/1.1 299 status code 299\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 0\r\n\r\n", ""},
    };
    // One buffer serves all the cases, so a head that kept anything of the one before it would
    // fail the exact comparison.
    std::string head;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string_view body = serializeHead(head, c.response, c.version, c.bodyMode, c.connectionMode);
        EXPECT_EQ(withoutDate(head), c.head);
        EXPECT_EQ(body, c.body);
        // The Date taken out for the comparison above is checked here. The leading CRLF makes it a
        // field line of its own and not the tail of another.
        EXPECT_NE(head.find("\r\nDate: " + std::string(httpDate()) + "\r\n"), std::string::npos);
    }
}

TEST(SerializeHeadTest, ReusesItsBuffer) {
    std::string head;
    // Reserved well beyond the length of this head, so that no pass has a reason to grow the
    // string. A changed data() at the end would mean that the storage was replaced.
    head.reserve(4096);
    const char* storage = head.data();
    const Response response = make(200, {{"Content-Type", "text/css"}}, "body");
    // The first pass writes into an empty string, the later ones over a head already there.
    for (int i = 0; i < 3; ++i)
        std::ignore = serializeHead(head, response, 11, BodyMode::send, ConnectionMode::keepAlive);
    EXPECT_EQ(head.data(), storage);
}

TEST(RefusalTest, TextsAndHEAD) {
    struct Case {
        Refusal refusal;
        std::string body;
    };
    // With no text of its own, a refusal's body is the status and its reason phrase. The 501 case
    // has a text, which replaces the whole body, number included.
    const Case cases[] = {
        {{400, {}}, "400 Bad Request"},
        {{408, {}}, "408 Request Timeout"},
        {{413, {}}, "413 Request Entity Too Large"},
        {{431, {}}, "431 Request Header Fields Too Large"},
        {{500, {}}, "500 Internal Server Error"},
        {{501, "Unsupported transfer encoding"}, "Unsupported transfer encoding"},
        {{503, {}}, "503 Service Unavailable"},
    };
    std::string head;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const Response response = refusalResponse(c.refusal);
        EXPECT_EQ(response.status, c.refusal.status);
        EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(response.bodyBytes(), c.body);
        // Answered to a HEAD, a refusal carries its length but no content.
        EXPECT_EQ(serializeHead(head, response, 11, BodyMode::omit, ConnectionMode::close), "");
        // The length is that of the content left out, such as 15 for "400 Bad Request".
        EXPECT_NE(head.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos);
        // Not to be read as anything but the plain text it is.
        EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
    }
}

TEST(HTTPDateTest, FormatsIMFFixdate) {
    EXPECT_EQ(formatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(formatHTTPDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
    // A leap day in a century year, which exists because 2000 is divisible by 400.
    EXPECT_EQ(formatHTTPDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    EXPECT_EQ(httpDate().size(), 29u);
}

/// The date written field by field, from gmtime_r's fields and fixed English names, as a check
/// on the library's formatting.
std::string fieldByFieldDate(std::int64_t time) {
    // Three letters to a name, starting with Sunday as tm_wday does: Thursday is 4, so its name
    // starts at offset 12.
    static constexpr char kDays[] = "SunMonTueWedThuFriSat";
    static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const auto seconds = static_cast<std::time_t>(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    std::string text;
    // Writes the last two decimal digits with a leading zero, and higher digits fall away. The
    // year 2006 is therefore written in two calls, two(20) and two(2006), giving "20" and "06".
    const auto two = [&text](int value) {
        text.push_back(static_cast<char>('0' + value / 10 % 10));
        text.push_back(static_cast<char>('0' + value % 10));
    };
    text.append(kDays + 3 * utc.tm_wday, 3).append(", ");
    two(utc.tm_mday);
    text.push_back(' ');
    text.append(kMonths + 3 * utc.tm_mon, 3).push_back(' ');
    const int year = utc.tm_year + 1900;
    two(year / 100);
    two(year);
    text.push_back(' ');
    two(utc.tm_hour);
    text.push_back(':');
    two(utc.tm_min);
    text.push_back(':');
    two(utc.tm_sec);
    text.append(" GMT");
    return text;
}

TEST(HTTPDateTest, SameBytesAsFieldByFieldOverTwoMillionInstants) {
    // 2,000,000 instants from 1970 to 2100, 2,053 s apart (so every second of the minute and
    // every hour come round), then the last second of each February and of each year.
    for (std::int64_t i = 0; i < 2'000'000; ++i) {
        // The last product is 4,105,997,947, beyond a signed 32-bit integer, hence the 64-bit
        // counter. The step leaves 13 over from whole minutes, which shares no factor with 60, so
        // the seconds run through all 60 values.
        const std::int64_t time = i * 2053;
        // ASSERT ends the test at the first difference, naming the instant, instead of reporting
        // up to two million of them.
        ASSERT_EQ(formatHTTPDate(time), fieldByFieldDate(time)) << time;
    }
    for (int year = 1970; year < 2100; ++year) {
        // Months as tm_mon counts them, from 0. For 12, the division carries one into the year and
        // the remainder gives January: 2000 becomes 1 January 2001.
        for (const int nextMonth : {2, 12}) {  // March, and the next year's January
            std::tm start{};
            start.tm_year = year - 1900 + nextMonth / 12;
            start.tm_mon = nextMonth % 12;
            start.tm_mday = 1;
            // One second before the first of the month, so the calendar itself settles whether
            // February has 28 or 29 days: for 2000 this is 29 February, 23:59:59. timegm reads the
            // fields as UTC, whatever the machine's time zone.
            const std::int64_t time = timegm(&start) - 1;
            ASSERT_EQ(formatHTTPDate(time), fieldByFieldDate(time)) << time;
        }
    }
}

}  // namespace
}  // namespace lumara
