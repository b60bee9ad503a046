// Form and query values of a request, decoded by the rules of url.h.
#include "pages/forms.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "base/text.h"
#include "server/http/header_values.h"

namespace lumara {

namespace {

// Only these methods carry a form in their body; the body of any other is never read.
bool carriesForm(std::string_view method) noexcept { return method == "POST" || method == "PUT" || method == "PATCH"; }

// The most pairs an encoded query or form body can hold: one more than its '&'s.
std::size_t mostPairs(std::string_view encoded) noexcept {
    return encoded.empty() ? 0 : static_cast<std::size_t>(std::count(encoded.begin(), encoded.end(), '&')) + 1;
}

}  // namespace

std::string_view Form::value(std::string_view name) const& {
    for (const QueryPair& pair : pairs)
        if (pair.name == name) return pair.value;
    for (const MultipartField& field : multipart)
        if (field.name == name) return field.value;
    return {};
}

Form parseForm(const Request& request) {
    Form form;
    const bool bodyCounts = carriesForm(request.method);
    const std::string_view contentType = request.header("Content-Type");
    const bool urlEncodedBody = bodyCounts && iequals(mediaTypeOf(contentType), "application/x-www-form-urlencoded");
    form.pairs.reserve((urlEncodedBody ? mostPairs(request.body) : 0) + mostPairs(request.query));
    if (urlEncodedBody) appendQueryPairs(request.body, form.pairs);
    appendQueryPairs(request.query, form.pairs);
    if (!bodyCounts) return form;
    const auto boundary = multipartBoundary(contentType);
    if (!boundary) return form;
    if (auto fields = parseMultipartForm(request.body, *boundary)) form.multipart = std::move(*fields);
    return form;
}

std::string queryParam(const Request& request, std::string_view name) {
    return queryValue(request.query, name).value_or(std::string{});
}

}  // namespace lumara
