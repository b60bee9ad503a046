// Responses that several routes give in the same form: plain texts, not found and redirects.
#pragma once

#include <string>
#include <string_view>

#include "server/http_types.h"

namespace lumara {

/// `status` with "text/plain; charset=utf-8", X-Content-Type-Options: nosniff and the body
/// `fixedText`, which must live as long as the process (a literal).
Response plainText(int status, std::string_view fixedText);

/// 404, "text/plain; charset=utf-8", X-Content-Type-Options: nosniff, "404 page not found\n".
Response notFound();

/// A redirect to `target` with `status` (301 "Moved Permanently" or 303 "See Other").
/// Location: bytes outside ASCII as %xx (lower-case hex), CR and LF as spaces, trailing spaces
/// and tabs dropped. GET and HEAD get "text/html; charset=utf-8"; GET also gets the body
/// `<a href="TARGET">Reason Phrase</a>.` and two newlines; other methods get neither.
Response redirect(const Request& request, std::string_view target, int status);

/// Escapes & < > " ' as &amp; &lt; &gt; &#34; &#39; (for links in generated markup: redirect
/// bodies and directory listings). The pages escape with escapeHtmlText (page_templates.cpp),
/// which also rewrites '+' and NUL; each gives the exact text its own answers carry, so the two
/// stay apart on purpose.
std::string htmlEscape(std::string_view text);

}  // namespace lumara
