// An answer's bytes on the wire: the Date field, the status line and header block, refusals.
#include "server/http/wire_format.h"

#include <locale.h>
#include <time.h>

#include <algorithm>
#include <ctime>
#include <tuple>

#include "base/text.h"

namespace lumara {

namespace {

/// Framing fields and Date belong to the server: a handler's own would contradict what is sent.
bool isServerOwnedField(std::string_view name) noexcept {
    switch (name.size()) {
        case 4: return iequals(name, "Date");
        case 10: return iequals(name, "Connection");
        case 14: return iequals(name, "Content-Length");
        case 17: return iequals(name, "Transfer-Encoding");
        default: return false;
    }
}

constexpr std::string_view kContentTypeOptions = "X-Content-Type-Options";

bool mayCarryBody(int status) noexcept { return status >= 200 && status != 204 && status != 304; }

/// "HTTP/1.1 404 Not Found" and its CRLF; "status code 299" stands in for a reason phrase the
/// status has none of.
void appendStatusLine(std::string& out, unsigned version, int status) {
    out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    appendDecimal(out, static_cast<std::uint64_t>(status));
    out.push_back(' ');
    const std::string_view reason = reasonPhrase(status);
    if (reason.empty()) {
        out.append("status code ");
        appendDecimal(out, static_cast<std::uint64_t>(status));
    } else {
        out.append(reason);
    }
    out.append("\r\n");
}

}  // namespace

namespace {

constexpr std::size_t kHTTPDateSize = 29;

/// Writes the IMF-fixdate of `time` and a NUL into `out` (kHTTPDateSize + 1 bytes). The day and
/// month names come from the C locale whatever locale the process is in.
void writeHTTPDate(std::int64_t time, char* out) {
    static const locale_t kCLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
    constexpr const char* kFormat = "%a, %d %b %Y %H:%M:%S GMT";
    const std::time_t seconds = static_cast<std::time_t>(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    if (kCLocale) std::ignore = strftime_l(out, kHTTPDateSize + 1, kFormat, &utc, kCLocale);
    else std::ignore = std::strftime(out, kHTTPDateSize + 1, kFormat, &utc);
}

}  // namespace

std::string formatHTTPDate(std::int64_t time) {
    std::string text(kHTTPDateSize, ' ');
    writeHTTPDate(time, text.data());  // the NUL goes into the string's own terminator
    return text;
}

std::string_view httpDate() {
    // Formatted in place, so that the once-a-second change allocates nothing either.
    struct Cache {
        std::time_t second = -1;
        char text[kHTTPDateSize + 1];
    };
    thread_local Cache cache;
    const std::time_t now = std::time(nullptr);
    if (now != cache.second) {
        writeHTTPDate(now, cache.text);
        cache.second = now;
    }
    return {cache.text, kHTTPDateSize};
}

std::string_view serializeHead(std::string& out, const Response& response, unsigned version, BodyMode bodyMode,
                               ConnectionMode connectionMode) {
    const int status = std::clamp(response.status, 100, 999);
    out.clear();
    appendStatusLine(out, version, status);

    std::string_view declaredLength;
    bool noSniff = false;
    const HeaderFields& fields = response.headers;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto [name, value] = fields[i];
        // A fixed field's name and value were checked when the program was compiled.
        const bool checked = fields.isFixed(i);
        if (!checked && !isToken(name)) continue;
        noSniff = noSniff || (name.size() == kContentTypeOptions.size() && iequals(name, kContentTypeOptions));
        if (isServerOwnedField(name)) {
            if (declaredLength.empty() && iequals(name, "Content-Length")) declaredLength = value;
            continue;
        }
        out.append(name).append(": ");
        const std::size_t valueStart = out.size();
        out.append(value);
        // A line break inside a value would start a header of the client's choosing.
        if (!checked)
            std::replace_if(
                out.begin() + static_cast<std::ptrdiff_t>(valueStart), out.end(),
                [](char c) { return c == '\r' || c == '\n'; }, ' ');
        out.append("\r\n");
    }
    // No answer of the server's, a refusal's text or an empty one included, is to be read as
    // another type than the one it states.
    if (!noSniff) out.append(kContentTypeOptions).append(": nosniff\r\n");
    out.append("Date: ").append(httpDate()).append("\r\n");

    std::string_view body = response.bodyBytes();
    const bool omitBody = bodyMode == BodyMode::omit;
    if (mayCarryBody(status)) {
        // A HEAD handler may describe the body without producing it; a HEAD answer that
        // neither produced nor described one states no length at all.
        if (!omitBody || !body.empty()) {
            out.append("Content-Length: ");
            appendDecimal(out, body.size());
            out.append("\r\n");
        } else if (isDecimal(declaredLength)) {
            out.append("Content-Length: ").append(declaredLength).append("\r\n");
        }
    }
    if (connectionMode == ConnectionMode::close) out.append("Connection: close\r\n");
    else if (version == 10) out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
    if (omitBody || !mayCarryBody(status)) body = {};
    return body;
}

}  // namespace lumara
