// The content types of served files, by the extension of their names.
#include "server/files/content_types.h"

#include <gtest/gtest.h>

namespace lumara {
namespace {

TEST(ContentTypesTest, TheExtensionDecidesCaseIgnored) {
    struct Case {
        std::string_view name;
        std::string_view type;
    };
    constexpr Case kCases[] = {
        {"style.css", "text/css; charset=utf-8"},
        {"STYLE.CSS", "text/css; charset=utf-8"},
        {"index.html", "text/html; charset=utf-8"},
        {"old.htm", "text/html; charset=utf-8"},
        {"app.mjs", "text/javascript; charset=utf-8"},
        {"logo.Svg", "image/svg+xml"},
        {"font.woff2", "font/woff2"},
        {"font.woff", "font/woff"},
        {"notes.txt", "text/plain; charset=utf-8"},
        {"archive.tar.gz", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {".png", "image/png"},
        {"name.", "application/octet-stream"},
        {"dir.css/file", "application/octet-stream"},  // a dot in a directory's name is no extension
        {"dir/file.json", "application/json"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(contentTypeFor(c.name).view(), c.type);
    }
}

}  // namespace
}  // namespace lumara
