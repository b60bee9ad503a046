// The content type of a served file, from the extension of its name.
#pragma once

#include <string_view>

#include "server/http/header_fields.h"

namespace lumara {

/// The Content-Type of a file named `name` (a base name or a path): the type of its extension,
/// ASCII case ignored ("text/css; charset=utf-8" for ".css"), or "application/octet-stream".
FixedText contentTypeFor(std::string_view name) noexcept;

}  // namespace lumara
