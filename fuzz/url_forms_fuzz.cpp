// Percent-decoding, query strings and form values. Input: a field name, a value, a Content-Type,
// a query string and a body, separated by NUL bytes; the first byte picks the method.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fuzz_input.h"
#include "pages/forms.h"
#include "server/http/header_values.h"
#include "server/http/http_types.h"
#include "server/http/url.h"

using namespace lumara;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const char* methods[] = {"POST", "GET", "PUT", "HEAD"};
    const std::string_view method = methods[input.byte() % 4];
    const std::string_view name = input.until('\0');
    const std::string_view value = input.until('\0');
    const std::string_view contentType = input.until('\0');
    const std::string_view query = input.until('\0');
    const std::string_view body = input.rest();

    for (const PlusSign plus : {PlusSign::literal, PlusSign::space}) {
        const auto decoded = percentDecode(body, plus);
        if (decoded) FUZZ_CHECK(decoded->size() <= body.size());
    }

    // An encoded value survives as one query value, whatever it holds.
    const std::string encoded = percentEncode(value);
    FUZZ_CHECK(encoded.find_first_of("&+#; ") == std::string::npos);
    FUZZ_CHECK(percentDecode(encoded, PlusSign::space) == value);
    FUZZ_CHECK(percentDecode(encoded, PlusSign::literal) == value);
    // ('=' stays as it is in an encoded value, so a name holding one would split differently.)
    if (!name.empty() && name.find('=') == std::string_view::npos) {
        const std::string pairs = percentEncode(name) + "=" + encoded + "&" + std::string(query);
        FUZZ_CHECK(queryValue(pairs, name) == value);  // the first value wins
    }
    // The pairs read whole give what queryValue gives for each name.
    std::vector<QueryPair> queryPairs;
    appendQueryPairs(query, queryPairs);
    const auto first =
        std::find_if(queryPairs.begin(), queryPairs.end(), [name](const QueryPair& pair) { return pair.name == name; });
    FUZZ_CHECK(queryValue(query, name) ==
               (first == queryPairs.end() ? std::nullopt : std::optional<std::string>(first->value)));

    Request request;
    request.method = method;
    request.query = query;
    request.body = body;
    request.headers.emplace_back("Content-Type", contentType);
    const Form form = parseForm(request);
    const std::string_view fromForm = form.value(name);
    const std::string fromQuery = queryParam(request, name);
    FUZZ_CHECK(fromQuery == queryValue(query, name).value_or(""));
    // A URL-encoded body (of the methods that carry a form: POST and PUT here; its media type
    // without parameters or surrounding spaces) is read first; otherwise the query string's
    // value comes before the body's.
    const auto inBody = queryValue(body, name);
    const bool bodyCounts = method == "POST" || method == "PUT";
    const bool urlEncoded = iequals(mediaTypeOf(contentType), "application/x-www-form-urlencoded");
    if (bodyCounts && urlEncoded && inBody) FUZZ_CHECK(fromForm == *inBody);
    else if (queryValue(query, name)) FUZZ_CHECK(fromForm == fromQuery);
    return 0;
}
