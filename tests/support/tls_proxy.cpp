/*
 * Runs nginx with TLS in front of a test's server and sends requests through it with curl. The
 * constructor creates a temporary directory, has openssl write a certificate there, adapts the
 * site file to local ports and starts nginx, returning once its port accepts connections. Each
 * request() then runs one curl, which checks nginx against that certificate and leaves the reply
 * in files that are read back. All of this lives in dir_, which is removed after the nginx process
 * object is gone.
 */
#include "support/tls_proxy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace lumara::test {

namespace {

// The closing semicolon is part of the match, so an address with a longer port or a path after it
// is not taken for this one.
constexpr std::string_view kSiteUpstream = "http://127.0.0.1:8080;";

// A file that cannot be opened gives an empty string. The constructor treats that as an unreadable
// site file, and log() returns it while there is no log yet.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here brings out a failed write as an exception; in the stream's destructor it would
    // pass unnoticed.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string_view trimmedStart(std::string_view line) {
    const std::size_t start = line.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string_view{} : line.substr(start);
}

/// The site `text` (one nginx server block) made to run here: listening on 127.0.0.1:`port`
/// alone (its IPv6 listen left out), with this certificate and key, passing to
/// 127.0.0.1:`upstreamPort`; without its proxy_set_header lines for nginx's defaults. Every
/// other directive stays as written; comments are left out. Throws when one of the directives it changes is not there.
std::string siteForTest(std::string_view text, std::uint16_t port, std::uint16_t upstreamPort,
                        const std::filesystem::path& dir, ProxyHeaders headers) {
    std::string site;
    int listens = 0, certificates = 0, keys = 0, upstreams = 0;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string line(text.substr(start, end - start));
        start = end + 1;
        // directive is a view into line, so it must not be used once a branch below has changed
        // line. indent is a copy for that reason.
        const std::string_view directive = trimmedStart(line);
        const std::string indent = line.substr(0, line.size() - directive.size());
        if (directive.starts_with('#')) continue;
        if (directive.starts_with("listen ")) {
            if (directive.find("[::]") != std::string_view::npos) continue;
            line = indent + "listen 127.0.0.1:" + std::to_string(port) + " ssl;";
            ++listens;
        } else if (directive.starts_with("ssl_certificate ")) {
            line = indent + "ssl_certificate " + (dir / "cert.pem").string() + ";";
            ++certificates;
        } else if (directive.starts_with("ssl_certificate_key ")) {
            line = indent + "ssl_certificate_key " + (dir / "key.pem").string() + ";";
            ++keys;
        } else if (directive.starts_with("proxy_pass ")) {
            const std::size_t at = line.find(kSiteUpstream);
            if (at == std::string::npos) throw std::runtime_error("the site passes to another address: " + line);
            line.replace(at, kSiteUpstream.size(), "http://127.0.0.1:" + std::to_string(upstreamPort) + ";");
            ++upstreams;
        } else if (directive.starts_with("proxy_set_header ") && headers == ProxyHeaders::nginxDefaults) {
            continue;
        }
        site += line + "\n";
    }
    // A count of zero would leave nginx with an address or a key path meant for another machine,
    // and a second listen would repeat the same address and port.
    if (listens != 1 || certificates != 1 || keys != 1 || upstreams != 1)
        throw std::runtime_error(
            "the site file needs one each of an IPv4 listen, ssl_certificate, "
            "ssl_certificate_key and proxy_pass " +
            std::string(kSiteUpstream));
    return site;
}

/// The whole configuration around the site: one process in the foreground, every file it
/// writes in `dir`.
std::string mainConfiguration(const std::filesystem::path& dir) {
    // Without a daemon or a master, the process started is the one that serves, so killing it
    // stops nginx altogether. The temporary paths are set because nginx creates those directories
    // at start, and its built-in ones may not be writable for the user running the tests.
    const std::string d = dir.string();
    return "daemon off;\n"
           "master_process off;\n"
           "pid " +
           d +
           "/nginx.pid;\n"
           "error_log " +
           d +
           "/error.log warn;\n"
           "events { worker_connections 64; }\n"
           "http {\n"
           "    access_log off;\n"
           "    client_body_temp_path " +
           d +
           "/client_body;\n"
           "    proxy_temp_path " +
           d +
           "/proxy;\n"
           "    fastcgi_temp_path " +
           d +
           "/fastcgi;\n"
           "    uwsgi_temp_path " +
           d +
           "/uwsgi;\n"
           "    scgi_temp_path " +
           d +
           "/scgi;\n"
           "    include " +
           d +
           "/site.conf;\n"
           "}\n";
}

/// Runs `program` with `args` to its end (at most 15 s); its exit status, or nothing when it
/// did not end in time. `output` gets what it wrote on standard output and standard error.
std::optional<int> runToEnd(const std::string& program, std::vector<std::string> args, std::string& output) {
    LumaraProcess process(std::move(args), {}, program);
    const auto status = process.waitExit(15s);
    // Standard output comes first and standard error after it, whatever order they were written
    // in.
    output = process.out() + process.err();
    return status;
}

/// The full path of the program `name` on PATH or in /usr/sbin or /sbin; empty when absent.
std::string findProgram(std::string_view name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // nginx is often installed in a directory that an ordinary user's PATH leaves out.
    path += ":/usr/sbin:/sbin";
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string dir = path.substr(start, end - start);
        start = end + 1;
        // An empty PATH entry means the current directory by convention; it is passed over here.
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

}  // namespace

std::string TLSProxy::missingPrograms() {
    std::string missing;
    for (const std::string_view name : {"nginx", "openssl", "curl"}) {
        if (!findProgram(name).empty()) continue;
        if (!missing.empty()) missing += ", ";
        missing += name;
    }
    return missing;
}

TLSProxy::TLSProxy(std::uint16_t upstreamPort, ProxyHeaders headers, std::filesystem::path siteFile) {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumara-nginx-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's, so it needs the string's own writable buffer,
    // which then holds the path.
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    dir_ = pattern;
    // The destructor does not run for an object whose constructor throws, so the catch block has
    // to do the same cleaning up.
    try {
        makeCertificate();
        const std::string siteText = readFile(siteFile);
        if (siteText.empty()) throw std::runtime_error("cannot read " + siteFile.string());
        writeFile(dir_ / "nginx.conf", mainConfiguration(dir_));
        const std::string nginx = findProgram("nginx");
        // The port may be taken between choosing it and nginx binding it: then another one.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = freeTCPPort();
            site_ = siteForTest(siteText, port_, upstreamPort, dir_, headers);
            writeFile(dir_ / "site.conf", site_);
            // Otherwise a message left by an earlier attempt could make this one look like a port
            // clash.
            std::filesystem::remove(dir_ / "error.log");
            // -e sends errors from before the configuration is read to the same log, where the
            // check for a taken port looks.
            nginx_ = std::make_unique<LumaraProcess>(
                std::vector<std::string>{"-p", dir_.string(), "-e", (dir_ / "error.log").string(), "-c",
                                         (dir_ / "nginx.conf").string()},
                std::vector<std::pair<std::string, std::string>>{}, nginx);
            for (const auto deadline = std::chrono::steady_clock::now() + 10s;
                 std::chrono::steady_clock::now() < deadline && nginx_->running(); std::this_thread::sleep_for(10ms)) {
                // A successful connection is the sign that nginx is ready. The wait also ends when
                // the process exits or 10 s have passed.
                if (canConnect("127.0.0.1", port_, 200ms)) return;
            }
            nginx_->kill();
            // Only a taken port is worth another attempt; a different error, such as a bad
            // directive, would come back with the next port too.
            if (log().find("Address already in use") == std::string::npos) break;
        }
        throw std::runtime_error("nginx did not start:\n" + log() + nginx_->err() + "\nsite:\n" + site_);
    } catch (...) {
        // The process goes before the directory that it writes to. Removal uses the error_code
        // overload so that a file system error does not replace the exception being passed on.
        nginx_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        throw;
    }
}

TLSProxy::~TLSProxy() {
    nginx_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// The certificate is self-signed, so the same file serves nginx as its certificate and curl as the
// authority to check against. It names localhost because origin() uses that host and curl compares
// the two.
void TLSProxy::makeCertificate() {
    std::string output;
    const auto status =
        runToEnd(findProgram("openssl"),
                 {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-noenc", "-keyout",
                  (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string(), "-days", "2", "-subj",
                  "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                 output);
    // An empty status also differs from 0, so running out of time throws as well.
    if (status != 0) throw std::runtime_error("openssl made no certificate:\n" + output);
}

std::string TLSProxy::log() const { return readFile(dir_ / "error.log"); }

std::string TLSProxy::origin() const { return "https://localhost:" + std::to_string(port_); }

std::optional<HTTPReply> TLSProxy::request(std::string_view method, std::string_view target,
                                           std::vector<std::pair<std::string, std::string>> headers,
                                           std::string_view body, HTTPVersion version) {
    const std::filesystem::path head = dir_ / "reply-head", content = dir_ / "reply-body";
    // curl may write no body file when the reply has no body, and the one from an earlier request
    // would then be read as this reply's.
    std::filesystem::remove(head);
    std::filesystem::remove(content);
    // -q: no curlrc; no proxy from the environment; localhost is 127.0.0.1, where nginx listens.
    std::vector<std::string> args = {"-q",         "-sS",
                                     "--max-time", "10",
                                     "--noproxy",  "*",
                                     "--resolve",  "localhost:" + std::to_string(port_) + ":127.0.0.1",
                                     "--cacert",   (dir_ / "cert.pem").string(),
                                     "--request",  std::string(method),
                                     "-D",         head.string(),
                                     "-o",         content.string(),
                                     "-H",         "Expect:"};
    // "Name:" with nothing after the colon: curl sends no such field, not even its own.
    for (const auto& [name, value] : headers)
        args.insert(args.end(), {"-H", value.empty() ? name + ":" : name + ": " + value});
    if (version == HTTPVersion::http10) args.emplace_back("--http1.0");
    // Unlike --data, --data-raw does not take a leading '@' as the name of a file to send.
    if (!body.empty()) args.insert(args.end(), {"--data-raw", std::string(body)});
    args.push_back(origin() + std::string(target));
    const auto status = runToEnd(findProgram("curl"), std::move(args), curlError_);
    if (status != 0) {
        curlError_ =
            "curl ended with " + (status ? std::to_string(*status) : std::string("no exit")) + ": " + curlError_;
        return std::nullopt;
    }
    // The body is in a file of its own, so the head is parsed as a reply to HEAD; otherwise a
    // Content-Length would make it look incomplete. The empty "Expect:" above keeps curl from
    // asking for an interim 100 reply, whose head would come first in this file.
    auto reply = parseReply(readFile(head), ReplyTo::head);
    if (!reply) {
        curlError_ = "curl wrote no whole reply head";
        return std::nullopt;
    }
    reply->body = readFile(content);
    return reply;
}

}  // namespace lumara::test
