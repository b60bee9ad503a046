/*
 * Builds complete responses from nothing but the arguments, with no state kept between calls. A
 * redirect encodes its target twice, each time from the raw text: locationValue makes it fit for a
 * header line, htmlEscape for the link in the body.
 */
#include "server/responses.h"

#include "server/url.h"

namespace lumara {

Response plainText(int status, std::string_view fixedText) {
    Response response;
    response.status = status;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
    response.fixedBody = fixedText;
    return response;
}

Response notFound() { return plainText(404, "404 page not found\n"); }

namespace {

std::string locationValue(std::string_view target) {
    std::string out;
    out.reserve(target.size());
    for (const char c : target) {
        // Where char is signed, bytes from 0x80 up are negative and would fail the comparison
        // below without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            appendPercentEscape(out, byte);
        } else if (c == '\r' || c == '\n') {
            // A raw line break would end the header early. Since trimming comes after the loop,
            // "/a\r\n" becomes "/a", while "/a\r\nb" keeps two spaces.
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    return out;
}

}  // namespace

Response redirect(const Request& request, std::string_view target, int status) {
    Response response;
    response.status = status;
    response.headers.emplace_back("Location", locationValue(target));
    const bool get = request.method == "GET";
    if (get || request.method == "HEAD") response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    if (get) {
        response.body.append("<a href=\"").append(htmlEscape(target)).append("\">");
        response.body.append(reasonPhrase(status)).append("</a>.\n\n");
    }
    return response;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the '&' of an entity just written is not escaped again.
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
    return out;
}

}  // namespace lumara
