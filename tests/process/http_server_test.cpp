// The running server on the wire: the banner and listen failures, dual-stack listening, the rate
// gate ending the process, and HTTP/1.x as clients speak it (keep-alive, pipelining, HEAD, 100
// Continue, refusals of bad and oversized requests, clients that vanish, running out of
// descriptors, logins beyond the hashing places, the time limits on silent and unfinished
// requests).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/http_client.h"

namespace lumara::test {
namespace {

// The largest signed 64-bit value, so the rate guard stays out of the way:
// ClientVanishingMidAnswerHurtsNoOne alone sends 20000 requests in one burst, far beyond the
// default limit of 3000 a second.
constexpr const char* kNoLimit = "9223372036854775807";
// A path no route serves: its answer has the same bytes whatever else the server holds.
constexpr std::string_view kMissing = "/static/missing";
// Eighteen characters and a newline, 19 bytes in all: the Content-Length that the keep-alive and
// HEAD tests compare with. Changing this text means changing those numbers too.
constexpr std::string_view kNotFoundBody = "404 page not found\n";

/// Whether `err` holds `message` as a whole log line: timestamp, message, newline.
bool hasLogLine(const std::string& err, const std::string& message) {
    std::istringstream lines(err);
    // Static, so the pattern is compiled once for all calls. The closing space belongs to the
    // match: a stamp such as "2024/01/02 03:04:05 " takes 20 characters, and what follows them is
    // the message.
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        // The rest of the line must equal the message, so a longer line that merely contains it
        // does not count.
        if (std::regex_search(line, m, stamp) && line.substr(m.length()) == message) return true;
    }
    return false;
}

// Counts occurrences by moving on one character after each hit, so overlapping ones count too:
// "aa" occurs twice in "aaa".
std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Builds a GET with its closing empty line. The extra text goes in as it is, directly before that
// empty line, so it must be whole header fields, each ending in CRLF; otherwise the head is left
// malformed or unfinished.
std::string get(std::string_view target, std::string_view version = "HTTP/1.1", std::string_view extra = "") {
    std::string request;
    request.append("GET ").append(target).append(" ").append(version).append("\r\nHost: localhost\r\n");
    request.append(extra).append("\r\n");
    return request;
}

/// A Date value in IMF-fixdate form within a few seconds of now.
void expectCurrentDate(const HTTPReply& reply) {
    // The ASSERT macros below return from this helper only. The calling test is marked as failed
    // but goes on with its next statement.
    const std::string date = reply.header("Date");
    static const std::regex form(
        R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT$)");
    ASSERT_TRUE(std::regex_match(date, form)) << "Date: " << date;
    // Zeroed first, because strptime fills in only the fields its format names.
    std::tm parsed{};
    ASSERT_NE(strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed), nullptr);
    // The value is in GMT, so it is converted with timegm; mktime would read it in the machine's
    // local zone and shift the result by that zone's offset.
    const std::time_t sent = timegm(&parsed);
    EXPECT_LE(std::abs(std::difftime(std::time(nullptr), sent)), 5.0) << date;
}

/// For each case of a table, under a trace of its `label`: a fresh connection to `port`, the
/// case's `bytes` sent on it and its first answer read (the test fails when none comes), then
/// `check` given the case, the answer and the connection.
template <typename Case, std::size_t N, typename Check>
void forEachAnswer(std::uint16_t port, const Case (&cases)[N], Check check) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Connection connection(port);
        ASSERT_TRUE(connection.send(c.bytes));
        const auto reply = connection.readReply();
        ASSERT_TRUE(reply);
        check(c, *reply, connection);
    }
}

/// The TCP ports process `pid` listens on: its socket descriptors matched against the
/// system's table of listening sockets.
std::set<std::uint16_t> listeningPorts(pid_t pid) {
    // A socket's descriptor link reads "socket:[12345]", and the number inside is the inode that
    // the system's table lists in its own column. Collecting these first is what tells this
    // process's listeners from everyone else's.
    std::set<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(fdDir.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            char target[256];
            // readlink writes no terminating NUL, so the string is built from the returned length.
            // The "." and ".." entries are not links: readlink fails on them and they are skipped.
            const ssize_t n = readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string link(target, static_cast<std::size_t>(n));
            // The prefix "socket:[" is 8 characters long and the closing bracket is one more: for
            // "socket:[12345]", 14 characters, this keeps 14 - 9 = 5 of them, "12345".
            if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
        }
        closedir(dir);
    }
    std::set<std::uint16_t> ports;
    // Both tables are read because a dual-stack listener is an IPv6 socket and stands only in
    // tcp6, while a server that fell back to IPv4 stands in tcp.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // The fields are split at white space. The send and receive queues are joined by a
            // colon, as are the timer's two values, so each pair is read as one word and the inode
            // comes tenth.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state != "0A" || !inodes.count(inode)) continue;  // 0A: listening
            // The port follows the last colon in hexadecimal: "0100007F:1F90" gives 0x1F90 = 8080.
            // Because the result is a set, a port listed in both tables appears once.
            ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
        }
    }
    return ports;
}

/// Whether this machine has IPv6 sockets at all (the server falls back to IPv4 without).
bool hasIpv6() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

/// Whether ::1 is configured (containers often run without IPv6 addresses).
bool hasIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // The port is left at 0, so the system picks a free one and a busy port cannot make the bind
    // fail; what is tested is whether the address itself can be used.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

/// The descriptor numbers process `pid` has open.
std::set<int> openDescriptors(pid_t pid) {
    std::set<int> numbers;
    const std::string dirName = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(dirName.c_str())) {
        // The "." and ".." entries must be left out, since atoi would turn them into 0 and make
        // descriptor 0 look open.
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') numbers.insert(std::atoi(entry->d_name));
        closedir(dir);
    }
    return numbers;
}

// ---------------------------------------------------------------------------------------
// Start-up and listening

TEST(StartupTest, ListenFailuresComeAfterTheBannerAndEndWithStatusOne) {
    // Something else holds this port, on every interface.
    const int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    // With IPV6_V6ONLY off, the one socket takes the port for IPv4 as well as IPv6. Otherwise the
    // port would still be free on the IPv4 side.
    int off = 0;
    ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    // The socket was bound to port 0, so the number the system chose is known only from
    // getsockname, and it comes in network byte order.
    const std::string taken = std::to_string(ntohs(address.sin6_port));

    struct Case {
        std::string port, fatal;
    };
    // 65536 is one above the highest port, and the twenty nines do not fit in 64 bits either; both
    // must get the same message as plain range errors. Text with trailing letters is not read up
    // to its first bad character but treated as an unknown service name.
    const Case cases[] = {
        {"abc", "listen tcp: lookup tcp/abc: unknown port"},
        {"80a", "listen tcp: lookup tcp/80a: unknown port"},
        {"65536", "listen tcp: address 65536: invalid port"},
        {"99999999999999999999", "listen tcp: address 99999999999999999999: invalid port"},
        {"1:2", "listen tcp: address :1:2: too many colons in address"},
        {"[80", "listen tcp: address :[80: unexpected '[' in address"},
        {"80]", "listen tcp: address :80]: unexpected ']' in address"},
        {taken, "listen tcp :" + taken + ": bind: address already in use"},
        // The bind error names the port number, not the text it was written as.
        {"+" + taken, "listen tcp :" + taken + ": bind: address already in use"},
        {"0" + taken, "listen tcp :" + taken + ": bind: address already in use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        LumaraProcess p({"--port", c.port});
        ASSERT_EQ(p.waitExit(), 1);
        // The banner is expected with the port text as it was given. For "0" followed by the taken
        // port, the zero is expected here although the bind error below leaves it out. 3000 is the
        // default rate limit.
        EXPECT_EQ(p.out(), bannerFor(c.port, "3000"));
        EXPECT_TRUE(hasLogLine(p.err(), c.fatal)) << p.err();
    }
    ::close(holder);
}

TEST(StartupTest, ServesOnBothLoopbacksAfterTheBanner) {
    RunningServer server = startServer();
    const std::string port = std::to_string(server.port);
    ASSERT_TRUE(server.process->waitForOut(bannerFor(port, "3000"))) << server.process->out();
    // The wait shows that the banner arrives; this comparison shows that nothing else has been
    // printed beside it.
    EXPECT_EQ(server.process->out(), bannerFor(port, "3000"));
    for (const std::string host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        // Only this round of the loop is passed over. GTEST_SKIP would leave the whole test and
        // report it as skipped, although the IPv4 loopback has been checked.
        if (host == "::1" && !hasIpv6Loopback()) {
            std::cout << "[ SKIPPED  ] ::1: this machine has no IPv6 loopback\n";
            continue;
        }
        const auto reply = httpRequest(server.port, "GET", kMissing, {}, {}, host);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 404);
        EXPECT_EQ(reply->body, kNotFoundBody);
    }
}

TEST(StartupTest, RaisesItsOpenFileLimitToTheHardLimit) {
    // Started with a soft limit below the hard one (the child inherits ours for a moment).
    rlimit ours{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
    if (ours.rlim_max < 64) GTEST_SKIP() << "hard limit on open files too low to lower further";
    // The soft limit must end up strictly below the hard one, or a server that never touched its
    // limit would pass as well. A hard limit of 64 gives 32, one of 1048576 gives 1024. The hard
    // limit is left alone because an unprivileged process could not raise it again.
    const rlimit lowered{std::min<rlim_t>(ours.rlim_max / 2, 1024), ours.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    RunningServer server = startServer();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &ours), 0);

    rlimit child{};
    // With a null new limit, prlimit changes nothing and only reads the child's values.
    ASSERT_EQ(prlimit(server.process->pid(), RLIMIT_NOFILE, nullptr, &child), 0);
    EXPECT_EQ(child.rlim_cur, ours.rlim_max);
}

TEST(StartupTest, EmptyPortListensOnAPortTheSystemChooses) {
    // A sign without digits reads as port 0 too.
    for (const std::string text : {"", "+", "-"}) {
        SCOPED_TRACE(text);
        LumaraProcess p({"--port", text});
        ASSERT_TRUE(p.waitForOut(bannerFor(text, "3000"))) << p.out();
        // The TCP monitor may hold port 80 as well; the server's port is the other one.
        std::set<std::uint16_t> ports;
        // The banner comes before the server listens, as the listen failure test shows, so having
        // seen it does not mean that the port exists yet. The loop looks up to 200 times, 10 ms
        // apart, about 2 s in all.
        for (int attempt = 0; attempt < 200; ++attempt) {
            ports = listeningPorts(p.pid());
            ports.erase(80);
            if (!ports.empty()) break;
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(ports.size(), 1u);
        const auto reply = httpRequest(*ports.begin(), "GET", kMissing);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 404);
        EXPECT_TRUE(p.running());
    }
}

TEST(StartupTest, RequestOverTheLimitEndsTheProcessUnanswered) {
    // The count also restarts at a new wall-clock second and on the reset task's tick; when one
    // of those falls between the requests, the fourth is rightly answered and we try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each attempt gets a server of its own, so the count starts from zero and nothing from an
        // attempt whose window restarted is carried over.
        RunningServer server = startServer({"--rate-limit", "3"});
        for (int i = 0; i < 3; ++i) {
            const auto reply = httpRequest(server.port, "GET", kMissing);
            ASSERT_TRUE(reply) << "request " << i + 1;
            EXPECT_EQ(reply->status, 404);
        }
        Connection fourth(server.port);
        ASSERT_TRUE(fourth.send(get(kMissing)));
        const std::string answer = fourth.readAll();
        // Any bytes at all mean that the fourth request was counted in a new window; that attempt
        // proves nothing, and the next one starts. Only an empty answer leads on to the checks of
        // the exit status and the log line.
        if (!answer.empty()) continue;
        EXPECT_EQ(server.process->waitExit(), 1);
        EXPECT_TRUE(hasLogLine(server.process->err(), "CRITICAL: request rate exceeded 3 req/s - shutting down"))
            << server.process->err();
        return;
    }
    FAIL() << "the fourth request was answered in every attempt";
}

// ---------------------------------------------------------------------------------------
// HTTP on a running server

class HttpServerTest : public ::testing::Test {
protected:
    // A new server for each test, so a lowered descriptor limit or a pile of open connections in
    // one test cannot disturb another.
    void SetUp() override { server_ = startServer({"--rate-limit", kNoLimit}); }
    // Runs after a failed ASSERT in the test body too, so a server that died on the way is
    // reported together with its log.
    void TearDown() override { EXPECT_TRUE(server_.process->running()) << server_.process->err(); }
    std::uint16_t port() const { return server_.port; }

    RunningServer server_;
};

TEST_F(HttpServerTest, CleaningRedirectsKeepTheQuery) {
    // Each target cleans to /login by a different rule: ".." removes "/a", the doubled slash
    // becomes one, and "." disappears. The query is no part of the cleaning and must come back
    // unchanged.
    for (const std::string target : {"/a/../login?x=1", "//login?x=1", "/./login?x=1"}) {
        SCOPED_TRACE(target);
        const auto reply = httpRequest(port(), "GET", target);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 301);
        EXPECT_EQ(reply->header("Location"), "/login?x=1");
        expectCurrentDate(*reply);
    }
}

TEST_F(HttpServerTest, NoLocationCarriesABackslash) {
    // A browser reads "/\evil.example" as "//evil.example": another site.
    struct Case {
        std::string target, location;
    };
    // In the first row the target is two slashes and a backslash: the slashes fold into one and
    // the backslash becomes %5C, which no browser reads as a slash. The second row shows the same
    // for the query, the third for the relative redirect from index.html to its directory.
    const Case cases[] = {
        {"//\\evil.example", "/%5Cevil.example"},
        {"/./\\evil.example/?to=\\x", "/%5Cevil.example/?to=%5Cx"},
        {"/static/index.html?\\", "./?%5C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto reply = httpRequest(port(), "GET", c.target);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 301);
        EXPECT_EQ(reply->header("Location"), c.location);
    }
}

TEST_F(HttpServerTest, AbsoluteAndAsteriskTargets) {
    struct Case {
        std::string label, bytes;
        int status;
        std::string location;
    };
    const Case cases[] = {
        // The authority is dropped; what follows routes as usual.
        {"http://", "GET http://example.com//login?x=1 HTTP/1.1\r\nHost: example.com\r\n\r\n", 301, "/login?x=1"},
        {"HTTPS://", "GET HTTPS://example.com/a/../login?x=1 HTTP/1.1\r\nHost: example.com\r\n\r\n", 301, "/login?x=1"},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", 200, ""},
        {"GET *", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
    };
    forEachAnswer(port(), cases, [](const Case& c, const HTTPReply& reply, Connection&) {
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Location"), c.location);
        EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");  // an empty answer too
        if (c.status == 200) {
            EXPECT_EQ(reply.header("Content-Length"), "0");
        }
    });
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
    Connection connection(port());
    // All three requests leave in one send, before any answer is read. Their targets differ, so
    // each Location tells which request was answered and a swapped or lost answer shows up.
    ASSERT_TRUE(connection.send(get("//one") + get("//two") + get("//three")));
    for (const std::string expected : {"/one", "/two", "/three"}) {
        const auto reply = connection.readReply();
        ASSERT_TRUE(reply) << expected;
        EXPECT_EQ(reply->statusLine, "HTTP/1.1 301 Moved Permanently");
        EXPECT_EQ(reply->header("Location"), expected);
        // Staying open is the default in HTTP/1.1, so the server is expected not to announce it.
        EXPECT_FALSE(reply->hasHeader("Connection"));
    }
    // Still open for more.
    ASSERT_TRUE(connection.send(get(kMissing)));
    const auto later = connection.readReply();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status, 404);
    EXPECT_EQ(later->body, kNotFoundBody);
    expectCurrentDate(*later);
}

TEST_F(HttpServerTest, KeepAliveFollowsTheProtocolVersion) {
    struct Case {
        std::string label, bytes, version;
        bool keptOpen;
        std::string connectionField;
    };
    const Case cases[] = {
        {"HTTP/1.1", get(kMissing, "HTTP/1.1"), "HTTP/1.1", true, ""},
        {"HTTP/1.1 close", get(kMissing, "HTTP/1.1", "Connection: close\r\n"), "HTTP/1.1", false, "close"},
        {"HTTP/1.0", get(kMissing, "HTTP/1.0"), "HTTP/1.0", false, "close"},
        {"HTTP/1.0 keep-alive", get(kMissing, "HTTP/1.0", "Connection: keep-alive\r\n"), "HTTP/1.0", true,
         "keep-alive"},
    };
    forEachAnswer(port(), cases, [](const Case& c, const HTTPReply& reply, Connection& connection) {
        EXPECT_EQ(reply.statusLine, c.version + " 404 Not Found");
        EXPECT_EQ(reply.header("Connection"), c.connectionField);
        EXPECT_EQ(reply.header("Content-Length"), "19");
        EXPECT_EQ(reply.body, kNotFoundBody);
        if (!c.keptOpen) {
            EXPECT_TRUE(connection.closedByPeer());
            return;
        }
        ASSERT_TRUE(connection.send(c.bytes));
        const auto second = connection.readReply();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->status, 404);
    });
}

TEST_F(HttpServerTest, HeadGetsTheLengthButNoBody) {
    Connection connection(port());
    ASSERT_TRUE(connection.send("HEAD " + std::string(kMissing) + " HTTP/1.1\r\nHost: a\r\n\r\n" + get(kMissing)));
    // The reader has to be told that this answers a HEAD. Going by Content-Length: 19 it would
    // otherwise take the first 19 bytes of the next answer for a body.
    const auto head = connection.readReply(ReplyTo::head);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 404);
    EXPECT_EQ(head->header("Content-Length"), "19");
    EXPECT_EQ(head->body, "");
    expectCurrentDate(*head);
    // Had the HEAD answer carried body bytes, they would stand where this answer begins.
    const auto after = connection.readReply();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(after->body, kNotFoundBody);
}

TEST_F(HttpServerTest, ExpectContinueGetsTheInterimAnswerOnHttp11Only) {
    // The expectation is written with a capital C because its value is compared without regard to
    // case. The five body bytes are held back until the interim answer has come, as a real client
    // does.
    const std::string header =
        "POST /static/missing HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n";
    Connection connection(port());
    ASSERT_TRUE(connection.send(header));
    const auto interim = connection.readReply(ReplyTo::request, 2s);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
    EXPECT_TRUE(interim->headers.empty());
    ASSERT_TRUE(connection.send("hello"));
    const auto final = connection.readReply();
    ASSERT_TRUE(final);
    EXPECT_EQ(final->status, 404);

    // HTTP/1.0 knows no interim answers: the server just waits for the body.
    Connection old(port());
    ASSERT_TRUE(old.send("POST /static/missing HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    // Silence for 300 ms shows two things: no interim answer was sent, and the request was not
    // answered before its body had arrived.
    EXPECT_FALSE(old.readReply(ReplyTo::request, 300ms));
    ASSERT_TRUE(old.send("hello"));
    const auto answer = old.readReply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.0 404 Not Found");
}

TEST_F(HttpServerTest, BadRequestsAreRefusedAndTheConnectionCloses) {
    struct Case {
        std::string label, bytes;
        int status;
    };
    const std::string hugeField = "X-Filler: " + std::string(1024 * 1024, 'a') + "\r\n";
    const Case cases[] = {
        {"not HTTP", "HELLO THERE\r\n\r\n", 400},
        {"unknown version", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 400},
        {"bare LF in the header", "GET / HTTP/1.1\nHost: a\n\n", 400},
        {"no Host on HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"malformed escape in the path", "GET /a%zzb HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"target of no known form", "GET login HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"two lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"length and chunked",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"bad chunk", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"header over the 64 KiB limit", "GET / HTTP/1.1\r\nHost: a\r\n" + hugeField + "\r\n", 431},
        {"declared body over the 64 KiB limit", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10485761\r\n\r\n", 413},
    };
    const std::map<int, std::string> texts = {
        {400, "400 Bad Request"}, {413, "413 Request Entity Too Large"}, {431, "431 Request Header Fields Too Large"}};
    forEachAnswer(port(), cases, [&texts](const Case& c, const HTTPReply& reply, Connection& connection) {
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 " + texts.at(c.status));
        EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(reply.header("Connection"), "close");
        EXPECT_EQ(reply.body, texts.at(c.status));
        expectCurrentDate(reply);
        EXPECT_TRUE(connection.closedByPeer());
    });
}

TEST_F(HttpServerTest, UnknownTransferCodingsAreRefusedNotReadAsTheNextRequest) {
    // Were the coding ignored, the bytes after the header would be taken for a second request.
    const std::string smuggled = get(kMissing);
    for (const std::string fields :
         {"Transfer-Encoding: gzip\r\n", "Transfer-Encoding: chunked, gzip\r\n", "Transfer-Encoding: gzip, chunked\r\n",
          "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"}) {
        SCOPED_TRACE(fields);
        Connection connection(port());
        ASSERT_TRUE(connection.send("POST /static/style.css HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n" + smuggled));
        const auto reply = connection.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->statusLine, "HTTP/1.1 501 Not Implemented");
        EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply->header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(reply->header("Connection"), "close");
        EXPECT_EQ(reply->body, "Unsupported transfer encoding");
        // The first answer was the 501, and the close right after it shows that the trailing GET
        // was never served.
        EXPECT_TRUE(connection.closedByPeer());
    }
    // A lone "chunked", in any case, is read as such.
    Connection connection(port());
    ASSERT_TRUE(
        connection.send("POST /static/missing HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n"
                        "3\r\nabc\r\n0\r\n\r\n" +
                        smuggled));
    // The first 404 answers the POST, the second the GET behind it, so the chunked body was taken
    // to end exactly at its zero chunk.
    for (int i = 0; i < 2; ++i) {
        const auto reply = connection.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 404);
    }
}

TEST_F(HttpServerTest, LimitsLieAtSixtyFourKibibytesOfHeadAndOfBody) {
    struct Case {
        std::string label, bytes;
        int status;
    };
    const std::string start = "POST /static/missing HTTP/1.1\r\nHost: a\r\n";
    // A head of exactly `size` bytes, request line and blank line included.
    auto headOf = [](std::size_t size) {
        std::string head = "GET /static/missing HTTP/1.1\r\nHost: a\r\nX-Filler: ";
        const std::size_t rest = size - head.size() - 4;
        return head.append(rest, 'a').append("\r\n\r\n");
    };
    const std::string body(64 * 1024, 'b');
    auto chunked = [&](std::size_t total) {
        std::string bytes = start + "Transfer-Encoding: chunked\r\n\r\n";
        for (std::size_t sent = 0; sent < total; sent += 1024) bytes.append("400\r\n").append(1024, 'c').append("\r\n");
        return bytes.append("0\r\n\r\n");
    };
    std::string longExtension = start + "Transfer-Encoding: chunked\r\n\r\n3;x=";
    longExtension.append(70 * 1024, 'e').append("\r\nabc\r\n0\r\n\r\n");
    const Case cases[] = {
        {"head of exactly 64 KiB", headOf(64 * 1024), 404},
        {"head one byte over", headOf(64 * 1024 + 1), 431},
        {"body of exactly 64 KiB", start + "Content-Length: 65536\r\n\r\n" + body, 404},
        {"declared body one byte over", start + "Content-Length: 65537\r\n\r\n", 413},
        {"chunked body of exactly 64 KiB", chunked(64 * 1024), 404},
        {"chunked body over 64 KiB", chunked(65 * 1024), 413},
        {"chunk extension over the head limit", longExtension, 400},
    };
    forEachAnswer(port(), cases, [](const Case& c, const HTTPReply& reply, Connection&) {
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    });
}

TEST_F(HttpServerTest, ClientVanishingMidAnswerHurtsNoOne) {
    // Far more answers than the socket buffers hold, to a client that closes without reading:
    // the server's writes fail while it is still answering.
    std::string flood;
    // Each request is 49 bytes, so the flood is 980000 bytes of requests, and the answers to them
    // are several times longer.
    for (int i = 0; i < 20000; ++i) flood.append(get(kMissing));
    {
        Connection leaver(port());
        ASSERT_TRUE(leaver.send(flood));
        // One answer is read before leaving, so the server is known to be at work on the flood
        // when the connection goes away at the end of this block.
        ASSERT_TRUE(leaver.readReply());
    }
    // Gives the server time to run into its failing writes. A write to a closed connection can
    // raise SIGPIPE, which ends a process by default; the request below and TearDown would both
    // notice that.
    std::this_thread::sleep_for(100ms);
    const auto reply = httpRequest(port(), "GET", kMissing);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
}

TEST_F(HttpServerTest, RunningOutOfDescriptorsBacksOffAndRecovers) {
    const pid_t pid = server_.process->pid();
    rlimit original{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
    const std::string line = "http: Accept error: accept tcp " + std::string(hasIpv6() ? "[::]:" : "0.0.0.0:") +
                             std::to_string(port()) + ": accept4: too many open files; retrying in ";
    // Counts over the whole log since the server started, not just new lines, so a caller waiting
    // for a repeat must ask for the total. The log is looked at before the clock, so there is at
    // least one look.
    auto waitForLines = [this](const std::string& text, std::size_t count, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (countOf(server_.process->err(), text) < count) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    };
    // Caps the server's descriptors so that the next one it opens is refused: once its earlier
    // connections have closed, the limit is set to its lowest free descriptor number.
    auto starve = [&] {
        // The set must be the same in three more looks in a row, 20 ms apart, before it is
        // trusted, because a connection closing late would free a lower number and leave the
        // server room for one more descriptor. After 100 looks, about 2 s, it goes on with what it
        // has.
        std::set<int> open = openDescriptors(pid);
        for (int stable = 0, polls = 0; stable < 3 && polls < 100; ++polls) {
            std::this_thread::sleep_for(20ms);
            const std::set<int> now = openDescriptors(pid);
            stable = now == open ? stable + 1 : 0;
            open = now;
        }
        rlim_t lowestFree = 0;
        while (open.count(static_cast<int>(lowestFree))) ++lowestFree;
        // A process may only be given descriptor numbers below its soft limit. With 0 to 9 and 11
        // open, the lowest free number is 10, and a limit of 10 refuses it, while 11 stays usable.
        // The hard limit is kept so that the soft one can be raised again.
        const rlimit tight{lowestFree, original.rlim_max};
        ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    };

    starve();
    Connection waiting(port());  // completes in the kernel; the server cannot take it yet
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(waiting.send(get(kMissing)));
    // 5 ms doubling up to 1 s, then 1 s again.
    ASSERT_TRUE(waitForLines(line + "1s\n", 2, 5s)) << server_.process->err();
    // The pauses from 5 ms to 640 ms add up to 1275 ms, so the second "1s" line is due after about
    // 2.3 s, well within the 5 s allowed above.
    const std::string err = server_.process->err();
    std::size_t at = 0;
    for (const std::string pause : {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"}) {
        SCOPED_TRACE(pause);
        // Searching on from the previous hit checks the order as well as the presence. Moving one
        // character past each hit makes the second "1s" require a line of its own.
        at = err.find(line + pause + "\n", at);
        ASSERT_NE(at, std::string::npos) << err;
        ++at;
    }
    // After 640 ms the next doubling would be 1280 ms and is cut to 1 s; a pause of 2 s would mean
    // that the doubling had gone on.
    EXPECT_EQ(err.find(line + "2s"), std::string::npos);
    // One sequence, however many threads accept.
    for (const std::string pause : {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms"})
        EXPECT_EQ(countOf(err, line + pause + "\n"), 1u) << pause;

    // The connection has been waiting in the kernel's queue with its request already sent. The
    // server may be in the middle of a 1 s pause, so the answer is given 3 s.
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
    const auto served = waiting.readReply(ReplyTo::request, 3s);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 404);

    // After a successful accept the pause starts again from 5 ms.
    starve();
    Connection next(port());
    ASSERT_TRUE(next.connected());
    // Two, because the log still holds the "5ms" line from the first shortage. Without a restart
    // the pause would still stand at 1 s and the second line would never come.
    EXPECT_TRUE(waitForLines(line + "5ms\n", 2, 2s)) << server_.process->err();
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
    ASSERT_TRUE(next.send(get(kMissing)));
    const auto again = next.readReply(ReplyTo::request, 3s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404);
}

}  // namespace
}  // namespace lumara::test

namespace lumara::test {
namespace {

TEST_F(HttpServerTest, RefusalsToHEADCarryNoContent) {
    // The first request is well formed but its target does not suit the method; the second has a
    // header line without a colon. Even when the head cannot be parsed to its end, the refusal
    // must remember that the method was HEAD. The fixture is the one defined above: unnamed
    // namespaces in one translation unit are the same namespace.
    for (const std::string bytes : {"HEAD * HTTP/1.1\r\nHost: a\r\n\r\n", "HEAD / HTTP/1.1\r\nHost a\r\n\r\n"}) {
        SCOPED_TRACE(bytes);
        Connection connection(port());
        ASSERT_TRUE(connection.send(bytes));
        const auto reply = connection.readReply(ReplyTo::head);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->statusLine, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(reply->header("Connection"), "close");
        EXPECT_EQ(connection.readAll(2s), "");  // the head alone, then the close
    }
}

TEST(HashingQueueTest, LoginsBeyondTheHashingQueueAreAnsweredBusyAfterAHold) {
    // Logins of some 120 kB each, arriving together, far more of them than the hashing queue's
    // 32 MiB of requests holds, on a server with one hashing worker: the rest are not queued,
    // and each is answered busy a second later.
    RunningServer server = startServerOnProcessors(1, {"--rate-limit", "1000000"});
    const std::string body = "username=nobody&password=wrong&pad=" + std::string(60'000, 'x');
    const std::string request =
        "POST /login HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\nX-Pad: " +
        std::string(60'000, 'y') + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    constexpr std::size_t kLogins = 320;
    std::vector<std::unique_ptr<Connection>> connections;
    for (std::size_t i = 0; i < kLogins; ++i) {
        connections.push_back(std::make_unique<Connection>(server.port));
        ASSERT_TRUE(connections.back()->send(std::string_view(request).substr(0, request.size() - 1)));
    }
    // The last bytes one after another, so that the logins arrive together.
    const auto sent = std::chrono::steady_clock::now();
    for (auto& connection : connections)
        ASSERT_TRUE(connection->send(std::string_view(request).substr(request.size() - 1)));
    std::size_t busy = 0, wrong = 0;
    for (auto& connection : connections) {
        const auto reply = connection->readReply(ReplyTo::request, 60s);
        ASSERT_TRUE(reply);
        if (reply->status == 503) {
            ++busy;
            EXPECT_GE(std::chrono::steady_clock::now() - sent, 900ms);
            EXPECT_EQ(reply->header("Retry-After"), "1");
            EXPECT_NE(reply->body.find("Prijava trenutno ni mogoča. Poskusite znova."), std::string::npos);
            EXPECT_EQ(reply->header("Content-Type"), "text/html; charset=utf-8");
            EXPECT_EQ(reply->header("X-Content-Type-Options"), "nosniff");
        } else {
            EXPECT_EQ(reply->status, 200);
            ++wrong;
        }
    }
    EXPECT_GT(busy, 0u);
    EXPECT_GE(wrong, 32u * 1024 * 1024 / request.size() / 2);
    EXPECT_TRUE(server.process->running());
}

// The real time limits: 30 s for a first byte and for a whole head.
TEST(TimeLimitsSlowTest, SilentConnectionClosesAndHalfHeadGets408AfterThirtySeconds) {
    RunningServer server = startServer({"--rate-limit", "9223372036854775807"});
    Connection silent(server.port);
    Connection halfHead(server.port);
    ASSERT_TRUE(halfHead.send("GET /static/style.css HTTP/1.1\r\nHost: a\r\nX-Unfinished: "));
    const auto start = std::chrono::steady_clock::now();
    // Both clocks run at once: the silent connection is watched on a thread of its own.
    auto silentEnd = std::async(std::launch::async, [&silent] {
        const bool closed = silent.closedByPeer(40s);
        return std::pair{closed, std::chrono::steady_clock::now()};
    });
    const auto reply = halfHead.readReply(ReplyTo::request, 40s);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->statusLine, "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(reply->body, "408 Request Timeout");
    EXPECT_GE(waited, 29s);
    const auto [closed, closedAt] = silentEnd.get();
    EXPECT_TRUE(closed) << "the silent connection is still open";
    EXPECT_GE(closedAt - start, 29s) << "the silent connection was closed early";
    EXPECT_EQ(silent.readAll(0ms), "");  // closed with no answer at all
    EXPECT_TRUE(server.process->running());
    const auto fresh = httpRequest(server.port, "GET", "/static/missing");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 404);
}

}  // namespace
}  // namespace lumara::test
