// The request reader without sockets: bytes in, requests or refusals out, however the bytes
// are split; the limits on heads, chunk framing and bodies; the head checks. Built with
// assertions on, so that the parser's own checks run as well.
#include "server/http/request_reader.h"

#include <gtest/gtest.h>

#include <boost/assert.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace lumara {
namespace {

/// Feeds `bytes` to `reader` in pieces of `piece` bytes, as a connection would: `buffer` keeps
/// what the reader has not consumed (and, after a complete request, the bytes its views point
/// into). What the buffer keeps between two pieces must stay below `keptBelow`: the test fails,
/// and the feeding stops, once it does not. Returns the last step.
ReadStep feed(RequestReader& reader, std::string_view bytes, std::size_t piece, std::string& buffer,
              std::size_t keptBelow = SIZE_MAX) {
    // Bytes handed over so far. Each round adds the next piece, the last one possibly shorter, to
    // what earlier rounds left, so the reader sees unconsumed bytes again with new ones behind
    // them. Empty `bytes` give a default ReadStep without a call to put.
    std::size_t sent = 0;
    ReadStep step;
    while (sent < bytes.size()) {
        const std::size_t n = std::min(piece, bytes.size() - sent);
        buffer.append(bytes.substr(sent, n));
        sent += n;
        step = reader.put(buffer);
        // Returns before the erase: the views of a complete request point into `buffer`, and
        // erasing would shift the bytes under them.
        if (step.progress != ReadProgress::needMore) return step;
        buffer.erase(0, step.consumed);
        // Measured after the erase, so it counts what has to be carried over to the next piece. A
        // reader that let an endless line pile up without refusing it would be caught here.
        if (buffer.size() >= keptBelow) {
            ADD_FAILURE() << "the caller keeps " << buffer.size() << " bytes after " << sent;
            return step;
        }
    }
    return step;
}

TEST(RequestReaderTest, AssertionsAreOnInThisBuild) {
    // The chunked-body cases below mean something only if Beast's assertions can fire.
    EXPECT_DEATH(BOOST_ASSERT(sizeof(int) == 0), "");
}

// Each request is replayed on a fresh reader with every piece size from one byte up to its full
// length, so CR and LF, or the digits of a chunk size, also arrive in separate calls. In the case
// with extensions the 3 bytes "u=a" and the 4 bytes "&p=b" join into the body "u=a&p=b".
TEST(RequestReaderTest, ReadsTheSameRequestHoweverTheBytesAreSplit) {
    struct Case {
        std::string label, bytes;
        std::string_view method, path, query, body;
        std::size_t fields;
    };
    const Case cases[] = {
        {"plain GET", "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nCookie: s=1\r\n\r\n", "GET", "/a b", "x=1", "", 2},
        {"form by length", "POST /login HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\nu=a&p=b", "POST", "/login", "",
         "u=a&p=b", 2},
        {"empty chunked body", "POST /login HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "POST",
         "/login", "", "", 2},
        {"chunks, extensions, trailer",
         "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;a=b\r\nu=a\r\n4\r\n&p=b\r\n0;z\r\nT: v\r\n\r\n",
         "POST", "/x", "", "u=a&p=b", 2},
        {"last chunk with leading zeros",
         "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n000\r\n\r\n", "POST", "/x", "", "", 2},
        {"absolute form", "GET http://example.com?q HTTP/1.1\r\nHost: example.com\r\n\r\n", "GET", "/", "q", "", 1},
    };
    for (const auto& c : cases) {
        for (std::size_t piece = 1; piece <= c.bytes.size(); ++piece) {
            SCOPED_TRACE(c.label + ", pieces of " + std::to_string(piece));
            RequestReader reader;
            std::string buffer;
            const ReadStep step = feed(reader, c.bytes, piece, buffer);
            ASSERT_EQ(step.progress, ReadProgress::messageComplete);
            // `consumed` counts from the start of the buffer in this last call, not from the start
            // of the request. The cases end where their requests end, so nothing may be left over.
            EXPECT_EQ(step.consumed, buffer.size());
            const Request& request = reader.request();
            EXPECT_EQ(request.method, c.method);
            EXPECT_EQ(request.path, c.path);
            EXPECT_EQ(request.query, c.query);
            EXPECT_EQ(request.body, c.body);
            EXPECT_EQ(request.headers.size(), c.fields);  // trailers are no headers
            EXPECT_EQ(request.header("host"), c.bytes.find("example.com") != std::string::npos ? "example.com" : "h");
        }
    }
}

// Up to four empty lines are skipped; the fifth is refused at once, even when nothing follows it.
// The outcome must not depend on the split: a CR at the end of a piece has to be held until the
// next byte shows whether it ends a line.
TEST(RequestReaderTest, SkipsAFewEmptyLinesBeforeTheRequestLine) {
    const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string post = "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab";
    struct Case {
        std::string label, bytes;
        ReadProgress progress;
    };
    const Case cases[] = {
        {"one", "\r\n" + get, ReadProgress::messageComplete},
        {"four", "\r\n\r\n\r\n\r\n" + get, ReadProgress::messageComplete},
        {"before a body", "\r\n" + post, ReadProgress::messageComplete},
        {"five", "\r\n\r\n\r\n\r\n\r\n" + get, ReadProgress::refused},
        {"five and nothing else", "\r\n\r\n\r\n\r\n\r\n", ReadProgress::refused},
        // Only CRLF ends a line, here as in the head.
        {"bare LF", "\n" + get, ReadProgress::refused},
        {"CRLF then bare LF", "\r\n\n" + get, ReadProgress::refused},
        {"lone CR", "\r" + get, ReadProgress::refused},
        {"CR CR LF", "\r\r\n" + get, ReadProgress::refused},
        {"spaces", " \r\n" + get, ReadProgress::refused},
        {"only empty lines so far", "\r\n\r\n\r", ReadProgress::needMore},
    };
    for (const auto& c : cases) {
        for (std::size_t piece = 1; piece <= c.bytes.size(); ++piece) {
            SCOPED_TRACE(c.label + ", pieces of " + std::to_string(piece));
            RequestReader reader;
            std::string buffer;
            const ReadStep step = feed(reader, c.bytes, piece, buffer);
            ASSERT_EQ(step.progress, c.progress);
            if (c.progress == ReadProgress::refused) {
                EXPECT_EQ(step.refusal.status, 400);
            }
            if (c.progress != ReadProgress::messageComplete) continue;
            EXPECT_EQ(step.consumed, buffer.size());
            EXPECT_EQ(reader.request().path, c.bytes.find("POST") != std::string::npos ? "/p" : "/a");
            EXPECT_EQ(reader.request().body, c.bytes.find("POST") != std::string::npos ? "ab" : "");
        }
    }
}

// Shows the contract between caller and reader call by call: what put does not consume must be
// presented again, in front of the new bytes. The calls share one reader, so their order matters.
TEST(RequestReaderTest, EmptyLinesAreDroppedAndBeginNoRequest) {
    RequestReader reader;
    ReadStep step = reader.put("\r\n\r\n");
    EXPECT_EQ(step.progress, ReadProgress::needMore);
    EXPECT_EQ(step.consumed, 4u);  // dropped at once: the caller keeps no bytes of them
    EXPECT_FALSE(reader.begun());  // a connection with only these is idle, not in a request
    step = reader.put("\r");
    EXPECT_EQ(step.consumed, 0u);  // held: it may begin one more
    EXPECT_FALSE(reader.begun());
    // The held CR comes again and now completes the third empty line, hence 2 bytes consumed. "GET
    // / HT" stays with the caller and is sent again from its start by the next call.
    step = reader.put("\r\nGET / HT");
    EXPECT_EQ(step.progress, ReadProgress::needMore);
    EXPECT_EQ(step.consumed, 2u);
    EXPECT_TRUE(reader.begun());
    step = reader.put("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(step.progress, ReadProgress::messageComplete);
    EXPECT_EQ(step.consumed, 27u);

    // The count starts again with every request.
    reader.startMessage();
    // Four empty lines of 2 bytes and the 27 of the request make 35. Three were already skipped
    // before the last request, so a count carried over would pass four and refuse this one.
    step = reader.put("\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(step.progress, ReadProgress::messageComplete);
    EXPECT_EQ(step.consumed, 35u);
}

// Each fold, the line break together with the space or tab after it, is read as one space:
// "c\r\n\td\r\n e" becomes "c d e". A folded line belongs to the field above it, so this head has
// 4 fields.
TEST(RequestReaderTest, FoldedFieldValuesAreReadUnfolded) {
    // The parser hands a folded value from a buffer of its own, which the next folded value
    // rewrites: each must still read as itself once the head is complete.
    const std::string bytes =
        "GET / HTTP/1.1\r\nHost: h\r\nX-One: a\r\n b\r\nX-Two: c\r\n\td\r\n e\r\nX-Plain: f\r\n\r\n";
    for (std::size_t piece = 1; piece <= bytes.size(); ++piece) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        RequestReader reader;
        std::string buffer;
        ASSERT_EQ(feed(reader, bytes, piece, buffer).progress, ReadProgress::messageComplete);
        const Request& request = reader.request();
        ASSERT_EQ(request.headers.size(), 4u);
        EXPECT_EQ(request.header("X-One"), "a b");
        EXPECT_EQ(request.header("X-Two"), "c d e");
        EXPECT_EQ(request.header("X-Plain"), "f");
        EXPECT_EQ(request.header("Host"), "h");
    }
}

// Given a request in one piece, the reader points into the caller's bytes instead of copying them,
// so those bytes must stay alive and unchanged for as long as the request is used.
TEST(RequestReaderTest, AWholeRequestIsReadInPlace) {
    const std::string bytes = "POST /login HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc";
    RequestReader reader;
    const ReadStep step = reader.put(bytes);
    ASSERT_EQ(step.progress, ReadProgress::messageComplete);
    EXPECT_EQ(step.consumed, bytes.size());
    const Request& request = reader.request();
    // Tests where a view lies, from its first byte to its end, since a copy with the same text
    // would pass a plain comparison.
    const auto inside = [&](std::string_view view) {
        return view.data() >= bytes.data() && view.data() + view.size() <= bytes.data() + bytes.size();
    };
    EXPECT_TRUE(inside(request.method));
    EXPECT_TRUE(inside(request.rawPath));
    EXPECT_TRUE(inside(request.headers.at(0).second));
    EXPECT_TRUE(inside(request.body));
}

// The caller's loop for several requests in one string: startMessage, put, use the request, then
// drop the consumed bytes. put stops at the end of one request and leaves the next one unconsumed.
TEST(RequestReaderTest, PipelinedRequestsFollowOneAnother) {
    const std::string bytes = "GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.0\r\n\r\nGARBAGE";
    RequestReader reader;
    std::string_view rest = bytes;
    for (const std::string_view path : {"/one", "/two"}) {
        reader.startMessage();
        const ReadStep step = reader.put(rest);
        ASSERT_EQ(step.progress, ReadProgress::messageComplete) << path;
        EXPECT_EQ(reader.request().path, path);
        rest.remove_prefix(step.consumed);
    }
    EXPECT_FALSE(reader.keepAlive());  // HTTP/1.0 without keep-alive
    reader.startMessage();
    // GARBAGE alone is not refused yet; the next call gives it again from its start, now with line
    // ends, and is refused.
    EXPECT_EQ(reader.put(rest).progress, ReadProgress::needMore);
    EXPECT_EQ(reader.put("GARBAGE\r\n\r\n").progress, ReadProgress::refused);
}

// readRequests runs such a loop itself and calls back once for each complete request. The step it
// returns tells how the string ended: messageComplete right after a request, needMore for an
// unfinished head or mere empty lines, refused when something unreadable follows. Requests before
// the fault are still reported.
TEST(RequestReaderTest, ReadsEveryRequestOfAByteString) {
    struct Case {
        std::string label, bytes;
        std::vector<std::string> paths;
        ReadProgress last;
    };
    const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    // Content-Length alone decides where a body ends: the 5 bytes "GET /" are the body of /p, and
    // the next request starts right behind them.
    const Case cases[] = {
        {"two whole requests", get + get, {"/a", "/a"}, ReadProgress::messageComplete},
        {"then half a head", get + "GET /b HT", {"/a"}, ReadProgress::needMore},
        {"then garbage", get + "\x01\x02\r\n\r\n", {"/a"}, ReadProgress::refused},
        {"an empty line after a body",
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx\r\n" + get,
         {"/p", "/a"},
         ReadProgress::messageComplete},
        {"then empty lines only", get + "\r\n\r\n", {"/a"}, ReadProgress::needMore},
        {"then too many empty lines", get + "\r\n\r\n\r\n\r\n\r\n" + get, {"/a"}, ReadProgress::refused},
        {"a body that reads as a request",
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nGET /" + get,
         {"/p", "/a"},
         ReadProgress::messageComplete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RequestReader reader;
        std::vector<std::string> paths;
        const ReadStep step =
            readRequests(c.bytes, reader, [&](const RequestReader& r) { paths.emplace_back(r.request().path); });
        EXPECT_EQ(paths, c.paths);
        EXPECT_EQ(step.progress, c.last);
    }
}

TEST(RequestReaderTest, RefusesWhatItCannotServe) {
    const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string label, bytes;
        int status;
        std::string_view text;
    };
    // 65537 bytes is over the default body limit, and 10001 in hexadecimal is the same number.
    // Both are refused on the announced size, before a byte of the body arrives. The long run of f
    // digits does not fit in 64 bits and must be refused rather than wrap around to a small size.
    const Case cases[] = {
        {"not HTTP", "HELLO THERE\r\n\r\n", 400, ""},
        {"bare LF", "GET / HTTP/1.1\nHost: a\n\n", 400, ""},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 400, ""},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, ""},
        {"GET *", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
        {"relative target", "GET login HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
        {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
        {"two lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400, ""},
        {"length and chunked", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         400, ""},
        {"gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501, "Unsupported transfer encoding"},
        {"bad chunk size", chunked + "zz\r\n", 400, ""},
        {"overflowing chunk size", chunked + "fffffffffffffffffff\r\n", 400, ""},
        {"declared body over the limit", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 65537\r\n\r\n", 413, ""},
        {"chunked body over the limit", chunked + "10001\r\n", 413, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RequestReader reader;
        std::string buffer;
        const ReadStep step = feed(reader, c.bytes, c.bytes.size(), buffer);
        ASSERT_EQ(step.progress, ReadProgress::refused);
        // The text is compared as well, so an empty one in the table requires a refusal without a
        // text of its own.
        EXPECT_EQ(step.refusal, (Refusal{c.status, c.text}));
    }
}

// The head may use 200 bytes and the body 1000. Chunk lines, extensions and trailers are charged
// to the head's 200 on top of the head itself, so a small body cannot be stretched by endless
// framing. The status tells where the limit was passed: 431 in the head, 400 in the framing behind
// it.
TEST(RequestReaderTest, OneHeadLimitCoversHeadChunkLinesAndTrailers) {
    const ReaderLimits limits{200, 1000};
    const std::string start = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";  // 56 bytes
    struct Case {
        std::string label, bytes;
        ReadProgress progress;
        int status;
    };
    // The first head has 16 + 9 + 3 + 150 + 4 = 182 bytes, the second 232. In "framing within", 56
    // bytes of head and 106 of the first chunk line leave room for the few that follow.
    const Case cases[] = {
        {"head within", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(150, 'a') + "\r\n\r\n",
         ReadProgress::messageComplete, 0},
        {"head over", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(200, 'a') + "\r\n\r\n", ReadProgress::refused,
         431},
        {"endless head", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(5000, 'a'), ReadProgress::refused, 431},
        {"framing within", start + "3;e=" + std::string(100, 'e') + "\r\nabc\r\n0\r\n\r\n",
         ReadProgress::messageComplete, 0},
        {"endless extension", start + "3;e=" + std::string(5000, 'e'), ReadProgress::refused, 400},
        {"endless trailer", start + "0\r\nT: " + std::string(5000, 't'), ReadProgress::refused, 400},
        {"many small chunks",
         [&] {
             std::string bytes = start;
             // 40 chunk lines of 7 bytes are 280 bytes of framing, over the limit on their own,
             // though the body would be only 40 bytes.
             for (int i = 0; i < 40; ++i) bytes.append("1;ext\r\nx\r\n");
             return bytes + "0\r\n\r\n";
         }(),
         ReadProgress::refused, 400},
        {"body bytes do not count",
         [&] {
             std::string bytes = start;
             // A chunk size of 100 is hexadecimal for 256, so three chunks make a body of 768
             // bytes: far over the head's 200 but below the body's 1000.
             for (int i = 0; i < 3; ++i) bytes.append("100\r\n").append(256, 'b').append("\r\n");
             return bytes + "0\r\n\r\n";
         }(),
         ReadProgress::messageComplete, 0},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, c.bytes.size()}) {
            SCOPED_TRACE(c.label + ", pieces of " + std::to_string(piece));
            RequestReader reader(limits);
            std::string buffer;
            // What the caller holds never passes the limit plus one piece.
            const ReadStep step = feed(reader, c.bytes, piece, buffer, limits.head + piece);
            ASSERT_EQ(step.progress, c.progress);
            if (c.status) {
                EXPECT_EQ(step.refusal.status, c.status);
            }
        }
    }
}

// The first head has a target that only OPTIONS may use; the second has a field line without a
// colon. isHead must answer in both cases, because the response to a HEAD request carries no body,
// a refusal included.
TEST(RequestReaderTest, KnowsTheMethodOfARefusedHead) {
    for (const std::string bytes : {"HEAD * HTTP/1.1\r\nHost: a\r\n\r\n", "HEAD / HTTP/1.1\r\nHost a\r\n\r\n"}) {
        SCOPED_TRACE(bytes);
        RequestReader reader;
        const ReadStep step = reader.put(bytes);
        EXPECT_EQ(step.progress, ReadProgress::refused);
        EXPECT_TRUE(reader.isHead());
    }
}

// The head is consumed as soon as it is complete, although the request is not, and awaitsBody
// marks this state. It is the moment to send the interim answer that a client with "Expect:
// 100-continue" may be waiting for before it sends the body.
TEST(RequestReaderTest, TellsWhenTheBodyIsAwaitedAndWhetherContinueWasAsked) {
    RequestReader reader;
    const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
    ReadStep step = reader.put(head);
    ASSERT_EQ(step.progress, ReadProgress::needMore);
    EXPECT_EQ(step.consumed, head.size());
    EXPECT_TRUE(reader.awaitsBody());
    EXPECT_TRUE(reader.expectsContinue());
    // The head has moved out of the caller's buffer, which the caller may now reuse.
    std::string body = "hel";
    step = reader.put(body);
    EXPECT_EQ(step.consumed, 3u);
    // Overwrites the string that held "hel", so the reader must have kept those bytes itself for
    // the body to come out as "hello".
    body = "lo";
    step = reader.put(body);
    ASSERT_EQ(step.progress, ReadProgress::messageComplete);
    EXPECT_EQ(reader.request().body, "hello");
    EXPECT_EQ(reader.request().header("Content-Length"), "5");
    EXPECT_EQ(reader.request().path, "/");

    RequestReader old;
    std::ignore = old.put("POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_FALSE(old.expectsContinue());  // HTTP/1.0 knows no interim answers
}

// HTTP/1.1 stays open unless close is asked for, HTTP/1.0 closes unless keep-alive is asked for.
// The chunked HTTP/1.0 request is still read to its end; only the reuse of the connection is
// denied, in spite of its keep-alive.
TEST(RequestReaderTest, KeepAliveFollowsVersionConnectionAndFraming) {
    struct Case {
        std::string label, bytes;
        bool keepAlive;
    };
    const Case cases[] = {
        {"HTTP/1.1", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
        {"HTTP/1.1 close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", false},
        {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
        // HTTP/1.0 has no chunked coding: its framing is faulty, and the connection ends.
        {"HTTP/1.0 chunked", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RequestReader reader;
        ASSERT_EQ(reader.put(c.bytes).progress, ReadProgress::messageComplete);
        EXPECT_EQ(reader.keepAlive(), c.keepAlive);
    }
}

// checkHead judges a summary of a head and needs neither reader nor bytes, so counts and flags can
// be set one by one. A result without a value means that the head is accepted.
TEST(CheckHeadTest, JudgesHostFramingAndTarget) {
    struct Case {
        std::string_view label, target;
        unsigned version;
        bool isOptions;
        std::size_t hosts, codings;
        bool chunkedOnly;
        std::optional<Refusal> expected;
    };
    // Version 11 stands for HTTP/1.1 and 10 for HTTP/1.0, where Host may be missing but still not
    // given twice. `chunkedOnly` is not enough by itself: with 2 codings the head is refused,
    // since only a single chunked coding is served. The scheme of an absolute target is accepted
    // in capitals too.
    const Case cases[] = {
        {"ordinary", "/a", 11, false, 1, 0, false, std::nullopt},
        {"HTTP/1.0 without Host", "/a", 10, false, 0, 0, false, std::nullopt},
        {"HTTP/1.1 without Host", "/a", 11, false, 0, 0, false, Refusal{400, {}}},
        {"two Hosts on HTTP/1.0", "/a", 10, false, 2, 0, false, Refusal{400, {}}},
        {"chunked", "/a", 11, false, 1, 1, true, std::nullopt},
        {"chunked twice", "/a", 11, false, 1, 2, true, Refusal{501, "Unsupported transfer encoding"}},
        {"gzip", "/a", 11, false, 1, 1, false, Refusal{501, "Unsupported transfer encoding"}},
        {"OPTIONS *", "*", 11, true, 1, 0, false, std::nullopt},
        {"GET *", "*", 11, false, 1, 0, false, Refusal{400, {}}},
        {"https absolute", "HTTPS://h/x", 11, false, 1, 0, false, std::nullopt},
        {"authority form", "h:443", 11, false, 1, 0, false, Refusal{400, {}}},
        {"bad escape", "/%g0", 11, false, 1, 0, false, Refusal{400, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RequestHead head;
        head.target = c.target;
        head.version = c.version;
        head.isOptions = c.isOptions;
        head.hosts = c.hosts;
        head.transferEncodings = c.codings;
        head.chunkedOnly = c.chunkedOnly;
        EXPECT_EQ(checkHead(head), c.expected);
    }
}

}  // namespace
}  // namespace lumara
