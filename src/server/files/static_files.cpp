// The file server behind "/static/": embedded files answered whole or in byte ranges, after the
// conditional requests of files that carry neither a modification time nor an entity tag, and
// HTML listings of directories.
#include "server/files/static_files.h"

#include <optional>
#include <string>

#include "base/random.h"
#include "base/text.h"
#include "server/files/byte_ranges.h"
#include "server/files/content_types.h"
#include "server/http/responses.h"
#include "server/http/url.h"

namespace lumara {

namespace {

constexpr std::string_view kIndexPage = "/index.html";

/// The embedded files change only with the executable: a browser may keep them for an hour
/// instead of fetching the stylesheet again with every page. They carry no validator, so a
/// copy is simply fetched anew once it is stale.
constexpr std::string_view kFileCaching = "public, max-age=3600";

bool isGetOrHead(const Request& request) noexcept { return request.method == "GET" || request.method == "HEAD"; }

// ---- Names ----------------------------------------------------------------------------

/// The last element of `path`, trailing slashes ignored: "/a/b/" gives "b", "/" gives "/".
std::string_view baseName(std::string_view path) noexcept {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return ".";
    if (path == "/") return path;
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string rooted(std::string_view path) {
    std::string out;
    out.reserve(path.size() + 1);
    out.push_back('/');
    out.append(path);
    return out;
}

/// `name` as the path of a relative URL: bytes other than letters, digits, "-._~" and
/// "$&+,/:;=@" as %XX; "./" in front when the first segment holds a ':' (it would read as a
/// scheme).
std::string urlPath(std::string_view name) {
    constexpr std::string_view kKeptAsIs = "-._~$&+,/:;=@";
    std::string out;
    out.reserve(name.size() + 2);
    if (name.substr(0, name.find('/')).find(':') != std::string_view::npos) out = "./";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || kKeptAsIs.find(c) != std::string_view::npos) out.push_back(c);
        else appendPercentEscape(out, byte, HexCase::upper);
    }
    return out;
}

// ---- Small responses ------------------------------------------------------------------

Response statusOnly(int status) {
    Response response;
    response.status = status;
    return response;
}

/// A 301 relative to the request's own URL, keeping its query; no body. The target comes from
/// the decoded path, which may hold any byte (CR, LF, '\'): addLocation writes them safely.
Response localRedirect(const Request& request, std::string_view target) {
    Response response;
    response.status = 301;
    const std::string_view mark = request.query.empty() ? std::string_view{} : "?";
    addLocation(response, {target, mark, request.query});
    return response;
}

// ---- Conditions -----------------------------------------------------------------------

/// What follows the entity tag (`"x"` or `W/"x"`) at the front of `text`, or nothing when
/// there is no well-formed one.
std::optional<std::string_view> afterEntityTag(std::string_view text) noexcept {
    text = trimOwsAndLineEnds(text);
    const std::size_t open = text.starts_with("W/") ? 2 : 0;
    if (text.size() < open + 2 || text[open] != '"') return std::nullopt;
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') return text.substr(i + 1);
        if (c != 0x21 && (c < 0x23 || c == 0x7f)) return std::nullopt;
    }
    return std::nullopt;
}

/// Whether an If-Match or If-None-Match list holds "*". A file here has no entity tag, so no
/// tag in the list can match it; reading stops at the first malformed element.
bool listHasStar(std::string_view list) noexcept {
    for (;;) {
        list = trimOwsAndLineEnds(list);
        if (list.empty()) return false;
        if (list.front() == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list.front() == '*') return true;
        const auto rest = afterEntityTag(list);
        if (!rest) return false;
        list = *rest;
    }
}

// ---- Answers --------------------------------------------------------------------------

/// A file's bytes under `name`, after the request's conditions and with its ranges.
Response serveContent(const Request& request, std::string_view name, std::string_view bytes) {
    // Neither a modification time nor an entity tag exists, so If-Modified-Since and
    // If-Unmodified-Since never apply, and only "*" can satisfy a list of tags.
    if (const std::string_view ifMatch = request.header("If-Match"); !ifMatch.empty() && !listHasStar(ifMatch))
        return statusOnly(412);
    if (const std::string_view ifNoneMatch = request.header("If-None-Match");
        !ifNoneMatch.empty() && listHasStar(ifNoneMatch)) {
        if (!isGetOrHead(request)) return statusOnly(412);
        Response response = statusOnly(304);
        response.addFixed("Cache-Control", kFileCaching);  // as the full answer would have
        return response;
    }

    std::string_view rangeHeader = request.header("Range");
    // If-Range names a validator this file cannot have, so the whole file goes out.
    if (!rangeHeader.empty() && isGetOrHead(request) && !request.header("If-Range").empty()) rangeHeader = {};

    const FixedText type = contentTypeFor(name);
    RangeParse parsed = parseRange(rangeHeader, bytes.size());
    // Too many ranges leave parsed.ranges empty: the whole file, as if no Range had been sent.
    if (parsed.outcome == RangeParse::Outcome::invalid) return plainText(416, "invalid range\n");
    if (parsed.outcome == RangeParse::Outcome::noOverlap && !bytes.empty()) {
        Response response = plainText(416, "invalid range: failed to overlap\n");
        response.add("Content-Range", unsatisfiedContentRange(bytes.size()));
        return response;
    }
    // More bytes than the file holds is an attack or a confused client: send the file once.
    if (exceedsSize(parsed.ranges, bytes.size())) parsed.ranges.clear();

    // The file's bytes are never to be read as another type than the one stated.
    Response response;
    response.addFixed("Accept-Ranges", "bytes");
    response.addFixed("Cache-Control", kFileCaching);
    if (parsed.ranges.empty()) {
        response.addFixed("Content-Type", type);
        response.addFixed("X-Content-Type-Options", "nosniff");
        response.fixedBody = bytes;
        return response;
    }
    response.status = 206;
    if (parsed.ranges.size() == 1) {
        const ByteRange& range = parsed.ranges.front();
        response.addFixed("Content-Type", type);
        response.addFixed("X-Content-Type-Options", "nosniff");
        response.add("Content-Range", contentRange(range, bytes.size()));
        response.fixedBody = bytes.substr(range.start, range.length);
        return response;
    }
    // A boundary, unlike a session token, has no error case: drawing cannot fail.
    const std::string boundary = randomHex(30);
    response.add("Content-Type", "multipart/byteranges; boundary=" + boundary);
    response.addFixed("X-Content-Type-Options", "nosniff");
    response.body = multipartBody(bytes, parsed.ranges, type.view(), boundary);
    return response;
}

Response listing(const FileTree& tree, std::string_view name) {
    const auto entries = readDir(tree, name);
    if (!entries) return notFound();
    Response response;
    response.addFixed("Content-Type", "text/html; charset=utf-8");
    response.addFixed("X-Content-Type-Options", "nosniff");
    std::string& body = response.body;
    body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const DirEntry& entry : *entries) {
        const std::string shown = entry.isDir ? entry.name + "/" : entry.name;
        body.append("<a href=\"").append(urlPath(shown)).append("\">").append(htmlEscape(shown)).append("</a>\n");
    }
    body.append("</pre>\n");
    return response;
}

/// Answers for the tree path `upath`, which begins with '/'.
Response serveAt(const FileTree& tree, const Request& request, std::string_view upath) {
    // The redirect is relative, so that it still holds behind a stripped prefix.
    if (upath.ends_with(kIndexPage)) return localRedirect(request, "./");

    // The tree name: the cleaned path without its leading and trailing slash, "" for the root.
    std::string cleaned;
    std::string_view name = upath;
    if (!isClean(upath)) name = cleaned = cleanPath(upath);
    name.remove_prefix(1);
    if (name.ends_with('/')) name.remove_suffix(1);
    const bool trailingSlash = upath.ends_with('/');

    if (const auto bytes = readFile(tree, name)) {
        if (trailingSlash) {
            // "/style.css/%2e/" ends in no name that a redirect could point back to.
            const std::string_view base = baseName(upath);
            if (base == "." || base == "/") return notFound();
            return localRedirect(request, "../" + std::string(base));
        }
        return serveContent(request, baseName(name), *bytes);
    }
    if (!isDir(tree, name)) return notFound();
    if (!trailingSlash) return localRedirect(request, std::string(baseName(upath)) + "/");

    const std::string index = name.empty() ? std::string(kIndexPage.substr(1)) : std::string(name).append(kIndexPage);
    if (const auto bytes = readFile(tree, index)) return serveContent(request, "index.html", *bytes);
    return listing(tree, name);
}

}  // namespace

Response serveFile(const FileTree& tree, const Request& request) {
    if (request.path.starts_with('/')) return serveAt(tree, request, request.path);
    return serveAt(tree, request, rooted(request.path));
}

Response stripPrefixAndServe(std::string_view prefix, const FileTree& tree, const Request& request) {
    if (!request.path.starts_with(prefix) || !request.rawPath.starts_with(prefix)) return notFound();
    // The file server reads only the decoded path, so the shortened request is that view: no
    // copy of the headers. With a prefix ending in '/', the rest with its leading slash is the
    // tail of the path itself.
    const std::string_view rest = request.path.substr(prefix.size());
    if (rest.starts_with('/')) return serveAt(tree, request, rest);
    if (prefix.ends_with('/')) return serveAt(tree, request, request.path.substr(prefix.size() - 1));
    return serveAt(tree, request, rooted(rest));
}

}  // namespace lumara
