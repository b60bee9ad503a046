/*
 * Supplies the reason text for a status code, looks up request headers and splits a request target
 * into path and query. A request holds views, so the bytes behind its headers and target must stay
 * in place while it is used. The one text built here is a decoded path, which goes into a string
 * the caller provides.
 */
#include "server/http/http_types.h"

#include "base/text.h"
#include "server/http/url.h"

namespace lumara {

std::string_view reasonPhrase(int status) noexcept {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        // An unlisted code gives an empty view rather than a made-up phrase.
        default: return {};
    }
}

std::string_view Request::header(std::string_view name) const noexcept {
    // A linear search in arrival order, so the first of several equal names wins. A header with an
    // empty value looks the same as a missing one.
    for (const auto& [fieldName, value] : headers)
        if (iequals(fieldName, name)) return value;
    return {};
}

bool setTarget(Request& request, std::string_view target, std::string& storage) {
    const std::size_t question = target.find('?');
    request.rawPath = target.substr(0, question);
    // Without a '?' the position is npos, and npos + 1 would wrap to 0 and make the whole target
    // the query. For "/a?b?c" the path is "/a" and the query "b?c".
    request.query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    if (request.rawPath.find('%') == std::string_view::npos) {
        request.path = request.rawPath;
        return true;
    }
    // The split came first, so an escaped '?' (%3F) stays part of the path. A '+' is kept as it
    // is.
    auto decoded = percentDecode(request.rawPath, PlusSign::literal);
    // On failure `rawPath` and `query` are already set, but `path` still has its earlier value.
    if (!decoded) return false;
    storage = std::move(*decoded);
    // Set after the move, so that the view points at the bytes where `storage` now holds them.
    request.path = storage;
    return true;
}

}  // namespace lumara
