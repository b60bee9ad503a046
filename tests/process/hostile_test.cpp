// Hostile bytes on the wire against the running server, one table row per case: what is sent,
// the answers or the close it must get, and that nothing sent after it on the same connection
// is answered as if it were part of it. After every row a fresh connection is still served.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/http_client.h"

namespace lumara::test {
namespace {

constexpr const char* kNoLimit = "9223372036854775807";
constexpr std::size_t kKiB = 1024;
// What a connection may buffer for one request's head, and a request body's limit.
constexpr std::size_t kHeadLimit = 64 * kKiB;
constexpr std::size_t kBodyLimit = 64 * kKiB;

// An ordinary request pipelined behind the hostile bytes: answered only where the hostile
// bytes formed a complete request the connection could go on after.
constexpr std::string_view kFollowUp = "GET /static/style.css HTTP/1.1\r\nHost: a\r\n\r\n";

enum class End { closed, open };

/// One acceptable result: the statuses of the answers in order, then the connection closed by
/// the server or still open.
struct Outcome {
    std::vector<int> statuses;
    End end;
};

struct Row {
    std::string label;
    std::string bytes;
    std::vector<Outcome> acceptable;  ///< usually one; two where the protocol allows a choice
};

// A literal's bytes, NULs included.
template <std::size_t N>
std::string literal(const char (&text)[N]) {
    return std::string(text, N - 1);
}

std::string post(std::string_view fields, std::string_view body = {}, std::string_view version = "HTTP/1.1") {
    std::string request = "POST /static/missing ";
    request.append(version).append("\r\nHost: a\r\n").append(fields).append("\r\n").append(body);
    return request;
}

std::string chunked(std::string_view framing) { return post("Transfer-Encoding: chunked\r\n", framing); }

// Header fields of 1 KiB each, at least `size` bytes of them.
std::string fillerFields(std::size_t size) {
    std::string fields;
    for (int i = 0; fields.size() < size; ++i) {
        const std::string name = "X-Filler-" + std::to_string(i) + ": ";
        fields.append(name).append(kKiB - name.size() - 2, 'f').append("\r\n");
    }
    return fields;
}

// A GET whose head, from the request line to the empty line, is `kib` KiB and a few bytes.
std::string headOf(std::size_t kib) {
    return "GET /static/missing HTTP/1.1\r\nHost: a\r\n" + fillerFields(kib * kKiB - kKiB) + "\r\n";
}

std::string describe(const std::vector<int>& statuses, bool closed) {
    std::string text = "[";
    for (const int s : statuses) text.append(text.size() > 1 ? " " : "").append(std::to_string(s));
    return text + (closed ? "] closed" : "] open");
}

class HostileInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = startServer({"--rate-limit", kNoLimit});
        const auto reply = httpRequest(server_.port, "GET", "/static/style.css");
        ASSERT_TRUE(reply);
        stylesheet_ = reply->body;
        ASSERT_FALSE(stylesheet_.empty());
    }
    void TearDown() override { EXPECT_TRUE(server_.process->running()) << server_.process->err(); }

    /// Sends the row's bytes followed by kFollowUp and checks what comes back against the
    /// acceptable outcomes, then that a new connection is served as usual.
    void check(const Row& row) {
        SCOPED_TRACE(row.label);
        std::size_t most = 0;
        for (const Outcome& o : row.acceptable) most = std::max(most, o.statuses.size());

        Connection connection(server_.port);
        ASSERT_TRUE(connection.connected());
        // The server may refuse and close before it has read everything: a failed send is fine.
        std::ignore = connection.send(row.bytes + std::string(kFollowUp));
        // One answer more than expected is waited for, briefly: it must not come.
        std::vector<int> statuses;
        while (statuses.size() <= most) {
            const auto reply = connection.readReply(ReplyTo::request, statuses.size() < most ? 5s : 1500ms);
            if (!reply) break;
            statuses.push_back(reply->status);
        }
        const bool closed = connection.closedByPeer(200ms);
        const std::string extra = connection.readAll(0ms);
        EXPECT_TRUE(extra.empty()) << extra.size() << " more bytes, beginning "
                                   << testing::PrintToString(extra.substr(0, 60));

        bool matched = false;
        std::string expected;
        for (const Outcome& o : row.acceptable) {
            matched = matched || (o.statuses == statuses && (o.end == End::closed) == closed);
            expected.append(expected.empty() ? "" : " or ").append(describe(o.statuses, o.end == End::closed));
        }
        EXPECT_TRUE(matched) << "got " << describe(statuses, closed) << ", expected " << expected;

        const auto fresh = httpRequest(server_.port, "GET", "/static/style.css");
        ASSERT_TRUE(fresh) << "no answer on a fresh connection after this row";
        EXPECT_EQ(fresh->status, 200);
        EXPECT_TRUE(fresh->body == stylesheet_);
    }

    RunningServer server_;
    std::string stylesheet_;
};

const Outcome kRefused{{400}, End::closed};
// The request before the follow-up was whole and ordinary: both are answered.
const Outcome kBothAnswered{{404, 200}, End::open};

TEST_F(HostileInputTest, AmbiguousFraming) {
    const Row rows[] = {
        {"Content-Length and chunked",
         post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
         {kRefused}},
        {"chunked and Content-Length",
         post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"),
         {kRefused}},
        {"two different Content-Lengths", post("Content-Length: 1\r\nContent-Length: 2\r\n", "ab"), {kRefused}},
        {"two different lengths in one field", post("Content-Length: 1, 2\r\n", "ab"), {kRefused}},
        {"transfer coding other than chunked",
         post("Transfer-Encoding: gzip\r\n", "0\r\n\r\n"),
         {{{501}, End::closed}}},
        {"chunked not the last coding",
         post("Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n"),
         {{{501}, End::closed}}},
        // HTTP/1.0 has no chunked coding: its framing is faulty, whatever the answer, and the
        // connection ends with it even though keep-alive was asked for.
        {"chunked in HTTP/1.0",
         post("Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n", "HTTP/1.0"),
         {kRefused, {{404}, End::closed}}},
    };
    for (const Row& row : rows) check(row);
}

TEST_F(HostileInputTest, MalformedHeads) {
    const Row rows[] = {
        {"bare LF line ends", "GET /static/missing HTTP/1.1\nHost: a\n\n", {kRefused}},
        {"bare LF after one field", "GET /static/missing HTTP/1.1\r\nHost: a\nX: b\r\n\r\n", {kRefused}},
        // A few empty lines before a request line are skipped; only CRLF ends one.
        {"an empty line before the request line",
         "\r\nGET /static/missing HTTP/1.1\r\nHost: a\r\n\r\n",
         {kBothAnswered}},
        {"five empty lines before it",
         "\r\n\r\n\r\n\r\n\r\nGET /static/missing HTTP/1.1\r\nHost: a\r\n\r\n",
         {kRefused}},
        {"a bare LF empty line before it", "\nGET /static/missing HTTP/1.1\r\nHost: a\r\n\r\n", {kRefused}},
        // Folding may be refused or read as a space; either way the request ends where it did.
        {"obsolete line folding",
         "GET /static/missing HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n",
         {kRefused, kBothAnswered}},
        {"NUL in the target", literal("GET /static/mis\0sing HTTP/1.1\r\nHost: a\r\n\r\n"), {kRefused}},
        {"CR in the target", "GET /static/mis\rsing HTTP/1.1\r\nHost: a\r\n\r\n", {kRefused}},
        {"LF in the target", "GET /static/mis\nsing HTTP/1.1\r\nHost: a\r\n\r\n", {kRefused}},
        {"NUL in a value", literal("GET /static/missing HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"), {kRefused}},
        {"CR in a value", "GET /static/missing HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", {kRefused}},
        {"space before a colon", "GET /static/missing HTTP/1.1\r\nHost : a\r\n\r\n", {kRefused}},
        {"tab before a colon", "GET /static/missing HTTP/1.1\r\nHost\t: a\r\n\r\n", {kRefused}},
        {"space before the first field", "GET /static/missing HTTP/1.1\r\n Host: a\r\n\r\n", {kRefused}},
        {"garbage pipelined after a valid request",
         "GET /static/missing HTTP/1.1\r\nHost: a\r\n\r\n\x01\x02garbage\r\n\r\n",
         {{{404, 400}, End::closed}}},
    };
    for (const Row& row : rows) check(row);
}

TEST_F(HostileInputTest, BrokenChunks) {
    const Row rows[] = {
        {"chunk size not hex", chunked("zz\r\nabc\r\n0\r\n\r\n"), {kRefused}},
        {"negative chunk size", chunked("-1\r\na\r\n0\r\n\r\n"), {kRefused}},
        {"chunk size with a 0x prefix", chunked("0x3\r\nabc\r\n0\r\n\r\n"), {kRefused}},
        {"chunk size over 64 bits", chunked("1" + std::string(16, 'f') + "\r\na\r\n0\r\n\r\n"), {kRefused}},
        {"chunk size with 16 digits",
         chunked("1" + std::string(15, '0') + "\r\na\r\n0\r\n\r\n"),
         {kRefused, {{413}, End::closed}}},
        {"chunk longer than its size", chunked("3\r\nabcdef\r\n0\r\n\r\n"), {kRefused}},
        {"bare LF in the chunk framing", chunked("3\nabc\n0\n\n"), {kRefused}},
        {"chunked body well formed", chunked("3;ext=1\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n"), {kBothAnswered}},
    };
    for (const Row& row : rows) check(row);
}

TEST_F(HostileInputTest, EndlessFramingIsCutOffAtTheHeadLimit) {
    const std::size_t over = kHeadLimit + 8 * kKiB;
    const Row rows[] = {
        // Everything before a request is complete counts against one head limit: 400 for chunk
        // framing over it, 431 for a head (or trailer) over it.
        {"endless chunk extension", chunked("5;" + std::string(over, 'e')), {kRefused}},
        {"endless chunk-size line", chunked(std::string(over, '0')), {kRefused}},
        {"endless trailer", chunked("0\r\nX-Trailer: " + std::string(over, 't')), {kRefused, {{431}, End::closed}}},
        {"many trailer fields", chunked("0\r\n" + fillerFields(over) + "\r\n"), {kRefused, {{431}, End::closed}}},
    };
    for (const Row& row : rows) check(row);
}

TEST_F(HostileInputTest, HeadAndBodyLimits) {
    const std::string atLimit(kBodyLimit, 'b');
    const Row rows[] = {
        {"a 100 KiB request line",
         "GET /" + std::string(100 * kKiB, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n",
         {{{431}, End::closed}}},
        {"a head over 64 KiB", headOf(kHeadLimit / kKiB + 4), {{{431}, End::closed}}},
        {"a head just under 64 KiB", headOf(kHeadLimit / kKiB - 2), {kBothAnswered}},
        // Refused by its Content-Length before any of it is read: the follow-up behind the head
        // is never read as a request.
        {"a declared body over 64 KiB",
         post("Content-Length: " + std::to_string(kBodyLimit + 1) + "\r\n"),
         {{{413}, End::closed}}},
        {"a declared body of 1 TB", post("Content-Length: 1000000000000\r\n"), {{{413}, End::closed}}},
        {"a body of exactly 64 KiB",
         post("Content-Length: " + std::to_string(kBodyLimit) + "\r\n", atLimit),
         {kBothAnswered}},
        {"a chunked body over 64 KiB",
         chunked("8000\r\n" + std::string(32 * kKiB, 'c') + "\r\n8000\r\n" + std::string(32 * kKiB, 'c') +
                 "\r\n1\r\nc\r\n0\r\n\r\n"),
         {{{413}, End::closed}}},
        {"one chunk declared over 64 KiB", chunked("10001\r\n" + std::string(kKiB, 'c')), {{{413}, End::closed}}},
        {"a chunked body of exactly 64 KiB",
         chunked("8000\r\n" + std::string(32 * kKiB, 'c') + "\r\n8000\r\n" + std::string(32 * kKiB, 'c') +
                 "\r\n0\r\n\r\n"),
         {kBothAnswered}},
    };
    for (const Row& row : rows) check(row);
}

TEST_F(HostileInputTest, ManySmallRangesGetTheWholeFileOnce) {
    // Each range is one byte: many of them would make a large answer out of a small request.
    const auto ranges = [](int count) {
        std::string header = "bytes=0-0";
        for (int i = 1; i < count; ++i) {
            const std::string at = std::to_string(2 * i);
            header.append(",").append(at).append("-").append(at);
        }
        return header;
    };
    struct Case {
        std::string method;
        int count;
        std::vector<std::pair<std::string, std::string>> extra;
        int status;
    };
    const Case cases[] = {
        {"GET", 32, {}, 206},
        {"GET", 33, {}, 200},
        {"GET", 2000, {}, 200},
        {"HEAD", 33, {}, 200},
        {"GET", 33, {{"If-Range", "\"x\""}}, 200},
        {"HEAD", 32, {{"If-Range", "\"x\""}}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + std::to_string(c.count) + (c.extra.empty() ? "" : " If-Range"));
        auto headers = c.extra;
        headers.emplace_back("Range", ranges(c.count));
        Connection connection(server_.port);
        std::string request = c.method + " /static/style.css HTTP/1.1\r\nHost: a\r\n";
        for (const auto& [name, value] : headers) request.append(name).append(": ").append(value).append("\r\n");
        ASSERT_TRUE(connection.send(request + "\r\n"));
        const auto reply = connection.readReply(c.method == "HEAD" ? ReplyTo::head : ReplyTo::request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        if (c.status == 206) {
            EXPECT_TRUE(reply->header("Content-Type").starts_with("multipart/byteranges; boundary="));
            continue;
        }
        EXPECT_EQ(reply->header("Content-Type"), "text/css; charset=utf-8");
        EXPECT_EQ(reply->header("Content-Length"), std::to_string(stylesheet_.size()));
        EXPECT_FALSE(reply->hasHeader("Content-Range"));
        EXPECT_TRUE(reply->body == (c.method == "HEAD" ? "" : stylesheet_));
    }
}

// Waits of 30 s and more: its own suite, so that it can run beside the other tests.
TEST(HostileSlowTest, UnfinishedRequestsRunOutOfTime) {
    RunningServer server = startServer({"--rate-limit", kNoLimit});
    // Three connections whose clocks run at once: one that never sends a byte, one whose head
    // stops halfway, one whose body stops halfway.
    Connection silent(server.port);
    Connection halfHead(server.port);
    Connection halfBody(server.port);
    ASSERT_TRUE(silent.connected() && halfHead.connected() && halfBody.connected());
    ASSERT_TRUE(halfHead.send("GET /static/style.css HTTP/1.1\r\nHost: a\r\n"));
    ASSERT_TRUE(halfBody.send(post("Content-Length: 10\r\n", "12345")));
    const auto start = std::chrono::steady_clock::now();

    // Nobody is cut off at once.
    EXPECT_FALSE(silent.closedByPeer(2s));
    EXPECT_FALSE(halfHead.closedByPeer(50ms));
    EXPECT_FALSE(halfBody.closedByPeer(50ms));

    // Then each, once its 30 s are over: the silent one is closed without a word, the begun
    // requests get 408.
    const auto deadline = start + 45s;
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    EXPECT_TRUE(silent.closedByPeer(left())) << "the silent connection is still open";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 29s) << "the silent connection was closed early";
    EXPECT_EQ(silent.readAll(0ms), "");
    for (Connection* begun : {&halfHead, &halfBody}) {
        const auto reply = begun->readReply(ReplyTo::request, std::max(left(), std::chrono::milliseconds(1)));
        ASSERT_TRUE(reply) << "no answer to an unfinished request";
        EXPECT_EQ(reply->statusLine, "HTTP/1.1 408 Request Timeout");
        EXPECT_EQ(reply->header("Connection"), "close");
        EXPECT_TRUE(begun->closedByPeer(2s));
    }

    const auto fresh = httpRequest(server.port, "GET", "/static/style.css");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);
    EXPECT_TRUE(server.process->running());
}

// A body may take 60 s in all after its head, however steadily it comes: one byte every 10 s
// never runs into the 30 s between bytes, but gets 408 once the 60 s are over.
TEST(HostileSlowTest, TrickledBodyRunsOutSixtySecondsAfterItsHead) {
    RunningServer server = startServer({"--rate-limit", kNoLimit});
    Connection trickling(server.port);
    ASSERT_TRUE(trickling.connected());
    ASSERT_TRUE(trickling.send(post("Content-Length: 100\r\n")));
    const auto headSent = std::chrono::steady_clock::now();

    std::optional<HTTPReply> reply;
    for (int i = 0; i < 10 && !reply; ++i) {
        reply = trickling.readReply(ReplyTo::request, 10s);
        if (reply) break;
        // Others are served meanwhile.
        const auto other = httpRequest(server.port, "GET", "/static/style.css");
        ASSERT_TRUE(other) << "no answer to another client after " << i * 10 << " s";
        EXPECT_EQ(other->status, 200);
        if (!trickling.send("a")) break;
    }
    const auto waited = std::chrono::steady_clock::now() - headSent;
    if (!reply) reply = trickling.readReply(ReplyTo::request, 1s);
    ASSERT_TRUE(reply) << "no answer to the trickled body";
    EXPECT_EQ(reply->statusLine, "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_GE(waited, 55s);
    EXPECT_LE(waited, 75s);
    EXPECT_TRUE(trickling.closedByPeer(2s));
    EXPECT_TRUE(server.process->running());
}

}  // namespace
}  // namespace lumara::test
