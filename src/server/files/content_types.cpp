// The extension to content type table of the file server.
#include "server/files/content_types.h"

#include "base/text.h"

namespace lumara {

namespace {

// The result keeps its dot, as the table's keys do: "a.tar.gz" gives ".gz", and a name without a
// dot gives an empty view. It points into `name`, so it lives no longer than that text.
std::string_view extensionOf(std::string_view name) noexcept {
    const std::size_t dot = name.rfind('.');
    // A slash after the last dot means the dot belongs to a directory: "v1.2/readme" has no
    // extension.
    if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
    return name.substr(dot);
}

}  // namespace

FixedText contentTypeFor(std::string_view name) noexcept {
    struct Type {
        std::string_view extension;
        FixedText type;
    };
    // Each key needs its leading dot, or it would match no name.
    static constexpr Type kTypes[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
    };
    const std::string_view extension = extensionOf(name);
    // An empty extension equals no key, so such names fall through to the default below.
    for (const Type& t : kTypes)
        if (iequals(t.extension, extension)) return t.type;
    return "application/octet-stream";
}

}  // namespace lumara
