// Responses that several routes give in the same form: plain texts, not found, redirects, the
// headers every page and redirect carries, and the answers the server gives on its own when it
// refuses a request.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "server/http/http_types.h"

namespace lumara {

/// The Retry-After of the "try again" answers (503): a second when every hashing place is taken
/// (as long as a busy answer is held), an hour when the registrations of a client, of its
/// network or of everyone take all the memory they may (it comes free only with a restart).
inline constexpr FixedText kRetryAfterBusy = "1";
inline constexpr FixedText kRetryAfterFull = "3600";

/// `status` with "text/plain; charset=utf-8", X-Content-Type-Options: nosniff and the body
/// `fixedText`, which must live as long as the process (a literal).
Response plainText(int status, std::string_view fixedText);

/// 404, "text/plain; charset=utf-8", X-Content-Type-Options: nosniff, "404 page not found\n".
Response notFound();

/// A request the server refuses on its own: the status, and the body text when it is not
/// the default "<status> <reason phrase>". The text lives as long as the process (a literal).
struct Refusal {
    int status = 400;
    std::string_view text;

    friend bool operator==(const Refusal&, const Refusal&) = default;
};

/// The answer to a refusal: its status, "text/plain; charset=utf-8" and its text.
Response refusalResponse(const Refusal& refusal);

/// Adds the Location field for the target made of `targetParts` one after the other: bytes
/// outside ASCII as %xx (lower-case hex), '\' as %5C (browsers read a backslash as a slash,
/// so "/\evil.example" would lead to another site), CR and LF as spaces, trailing spaces and
/// tabs dropped. Every Location the server sends is written here.
void addLocation(Response& response, std::initializer_list<std::string_view> targetParts);

/// A redirect to `target` with `status` (301 "Moved Permanently" or 303 "See Other"), its
/// Location written by addLocation. GET and HEAD get "text/html; charset=utf-8"; GET also gets
/// the body `<a href="TARGET">Reason Phrase</a>.` and two newlines, the target HTML-escaped
/// with '\' as %5C; other methods get neither.
Response redirect(const Request& request, std::string_view target, int status);

/// The same, to the target made of `targetParts` one after the other.
Response redirect(const Request& request, std::initializer_list<std::string_view> targetParts, int status);

/// Whether a browser may keep a copy of an answer.
enum class Caching { allowed, noStore };

/// Adds what every page and redirect states about its handling in the browser: no content
/// sniffing, no framing, a content security policy that allows only the site's own stylesheet,
/// images and form targets, the referrer sent only within the site; and, for `noStore`,
/// "Cache-Control: no-store", so that nothing of the answer stays in the browser's cache.
void addPageHeaders(Response& response, Caching caching);

/// Appends `text` with & < > " ' as &amp; &lt; &gt; &#34; &#39;, every other byte as it is.
/// Used for the markup the server writes itself: the links of redirect bodies and directory
/// listings, as attribute values and as text.
void appendHTMLEscaped(std::string& out, std::string_view text);

/// `text` escaped as appendHTMLEscaped does.
std::string htmlEscape(std::string_view text);

}  // namespace lumara
