// Reading form values: first value wins, from a URL-encoded body, then the query string, then
// a multipart/form-data body. A body that cannot be parsed contributes nothing. A request's form
// is parsed once, then asked for each of its fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pages/multipart.h"
#include "server/http/http_types.h"
#include "server/http/url.h"

namespace lumara {

/// A request's form values, decoded, in the order they are looked up. Lives no longer than the
/// request: the multipart values point into its body.
struct Form {
    std::vector<QueryPair> pairs;           ///< a URL-encoded body's pairs, then the query string's
    std::vector<MultipartField> multipart;  ///< a multipart/form-data body's text fields

    /// The form value `name`, or empty text when it is nowhere. The view lives as long as the
    /// form (and the request), so it is never taken from a temporary form.
    [[nodiscard]] std::string_view value(std::string_view name) const&;
    std::string_view value(std::string_view name) const&& = delete;
};

/// The form of `request`: the body counts for the methods that carry a form (POST, PUT and
/// PATCH), when it is URL-encoded or multipart/form-data; the query string always.
[[nodiscard]] Form parseForm(const Request& request);

/// The query value `name` (query string only), or empty text.
std::string queryParam(const Request& request, std::string_view name);

}  // namespace lumara
