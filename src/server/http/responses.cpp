// Plain texts, not found, redirects and page headers, built without heap allocation (fixed
// values are views of literals, and a redirect's body goes into a reused body buffer), and the
// answers to the requests the server refuses on its own.
#include "server/http/responses.h"

#include "base/text.h"
#include "server/http/body_buffers.h"
#include "server/http/url.h"

namespace lumara {

namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; style-src 'self'; img-src 'self' data:; form-action 'self'; frame-ancestors 'none'; "
    "base-uri 'none'";

/// Appends a Location value for `target`: bytes outside ASCII as %xx, '\' as %5C, CR and LF as
/// spaces.
void appendLocation(std::string& out, std::string_view target) {
    for (const char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            appendPercentEscape(out, byte);
        } else if (c == '\\') {
            appendPercentEscape(out, byte, HexCase::upper);
        } else if (c == '\r' || c == '\n') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
}

/// Appends `text` HTML-escaped, with '\' as %5C as in the Location.
void appendLinkTarget(std::string& out, std::string_view text) {
    for (const char c : text) {
        if (c == '\\') out.append("%5C");
        else appendHTMLEscaped(out, std::string_view(&c, 1));
    }
}

}  // namespace

Response plainText(int status, std::string_view fixedText) {
    Response response;
    response.status = status;
    response.addFixed("Content-Type", "text/plain; charset=utf-8");
    response.addFixed("X-Content-Type-Options", "nosniff");
    response.fixedBody = fixedText;
    return response;
}

Response notFound() { return plainText(404, "404 page not found\n"); }

Response refusalResponse(const Refusal& refusal) {
    Response response;
    response.status = refusal.status;
    response.addFixed("Content-Type", "text/plain; charset=utf-8");
    if (refusal.text.empty()) {
        response.body.append(std::to_string(refusal.status)).append(" ").append(reasonPhrase(refusal.status));
    } else {
        response.body = refusal.text;
    }
    return response;
}

Response redirect(const Request& request, std::string_view target, int status) {
    return redirect(request, {target}, status);
}

void addLocation(Response& response, std::initializer_list<std::string_view> targetParts) {
    // Built here, then copied into the response's own field storage. Nothing suspends between,
    // so one buffer per thread serves every redirect.
    thread_local std::string location;
    location.clear();
    for (const std::string_view part : targetParts) appendLocation(location, part);
    while (!location.empty() && isOws(location.back())) location.pop_back();
    response.add("Location", location);
    if (location.capacity() > 4096) std::string().swap(location);  // an outsized one is not kept
}

Response redirect(const Request& request, std::initializer_list<std::string_view> targetParts, int status) {
    Response response;
    response.status = status;
    addLocation(response, targetParts);
    const bool get = request.method == "GET";
    if (get || request.method == "HEAD") response.addFixed("Content-Type", "text/html; charset=utf-8");
    if (get) {
        std::string& body = response.body = takeBodyBuffer();
        body.append("<a href=\"");
        for (const std::string_view part : targetParts) appendLinkTarget(body, part);
        body.append("\">").append(reasonPhrase(status)).append("</a>.\n\n");
    }
    return response;
}

void addPageHeaders(Response& response, Caching caching) {
    response.addFixed("X-Content-Type-Options", "nosniff");
    response.addFixed("X-Frame-Options", "DENY");
    response.addFixed("Content-Security-Policy", kContentSecurityPolicy);
    response.addFixed("Referrer-Policy", "same-origin");
    if (caching == Caching::noStore) response.addFixed("Cache-Control", "no-store");
}

void appendHTMLEscaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendHTMLEscaped(out, text);
    return out;
}

}  // namespace lumara
