// Reading form values: first value wins, from a URL-encoded body, then the query string, then
// a multipart/form-data body. A body that cannot be parsed contributes nothing.
#pragma once

#include <string>
#include <string_view>

#include "server/http_types.h"

namespace lumara {

/// The form value `name`, or empty text when it is nowhere.
std::string formValue(const Request& request, std::string_view name);

/// The query value `name` (query string only), or empty text.
std::string queryParam(const Request& request, std::string_view name);

}  // namespace lumara
