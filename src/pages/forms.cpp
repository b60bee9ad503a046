// Form and query values of a request, decoded by the rules of url.h.
#include "pages/forms.h"

#include "pages/multipart.h"
#include "server/header_values.h"
#include "server/url.h"
#include "text.h"

namespace lumara {

namespace {

// Only these methods carry a form in their body; the body of any other is never read.
bool carriesForm(std::string_view method) noexcept { return method == "POST" || method == "PUT" || method == "PATCH"; }

}  // namespace

std::string formValue(const Request& request, std::string_view name) {
    const bool bodyCounts = carriesForm(request.method);
    const std::string_view contentType = request.header("Content-Type");
    if (bodyCounts && iequals(mediaTypeOf(contentType), "application/x-www-form-urlencoded")) {
        if (auto value = queryValue(request.body, name)) return std::move(*value);
    }
    if (auto value = queryValue(request.query, name)) return std::move(*value);
    if (!bodyCounts) return {};
    const auto boundary = multipartBoundary(contentType);
    if (!boundary) return {};
    const auto fields = parseMultipartForm(request.body, *boundary);
    if (!fields) return {};
    for (const auto& field : *fields)
        if (field.name == name) return std::string(field.value);
    return {};
}

std::string queryParam(const Request& request, std::string_view name) {
    return queryValue(request.query, name).value_or(std::string{});
}

}  // namespace lumara
