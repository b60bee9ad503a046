// The embedded stylesheet: the faults that break the look silently (a lost breakpoint, an
// unbalanced brace that swallows every rule after it, a class the pages use but nothing styles).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "server/embedded_fs.h"

namespace lumara {
namespace {

std::string stylesheet() {
    for (const EmbeddedFile& file : embeddedStatic()) {
        if (file.path == "static/style.css") return std::string(file.bytes);
    }
    return {};
}

std::string withoutComments(std::string_view css) {
    std::string out;
    for (std::size_t i = 0; i < css.size();) {
        if (css.substr(i, 2) == "/*") {
            const auto end = css.find("*/", i + 2);
            if (end == std::string_view::npos) {
                out.append("/* unterminated");
                return out;
            }
            i = end + 2;
            continue;
        }
        out += css[i++];
    }
    return out;
}

bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

/// Whether `css` holds a selector naming class `name` (".name" not followed by more of a name).
bool stylesClass(std::string_view css, std::string_view name) {
    std::string needle(1, '.');
    needle += name;
    for (auto at = css.find(needle); at != std::string_view::npos; at = css.find(needle, at + 1)) {
        const auto after = at + needle.size();
        if (after == css.size() || !isNameChar(css[after])) return true;
    }
    return false;
}

TEST(StylesheetTest, IsEmbeddedWithBothBreakpoints) {
    const std::string css = stylesheet();
    ASSERT_GT(css.size(), 1000u);
    EXPECT_NE(css.find("@media (max-width: 768px)"), std::string::npos);
    EXPECT_NE(css.find("@media (max-width: 480px)"), std::string::npos);
}

TEST(StylesheetTest, LoadsNoFontsOrImages) {
    std::string css = stylesheet();
    std::transform(css.begin(), css.end(), css.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const std::string_view banned : {"url(", "@import", "@font-face", "image-set("}) {
        SCOPED_TRACE(banned);
        EXPECT_EQ(css.find(banned), std::string::npos);
    }
}

TEST(StylesheetTest, CommentsAndBracesAreBalanced) {
    const std::string css = withoutComments(stylesheet());
    EXPECT_EQ(css.find("/* unterminated"), std::string::npos);
    EXPECT_EQ(css.find("*/"), std::string::npos);
    int depth = 0;
    for (const char c : css) {
        if (c == '{') ++depth;
        if (c == '}' && --depth < 0) break;
    }
    EXPECT_EQ(depth, 0);
}

TEST(StylesheetTest, StylesEveryClassThePagesUse) {
    // These take the surrounding styles on purpose.
    const std::set<std::string, std::less<>> unstyled = {
        "quick-access", "recent-transactions", "notifications", "transaction-info", "balance-label", "checkmark",
    };
    const std::string css = withoutComments(stylesheet());
    std::set<std::string> used;
    for (const EmbeddedFile& page : embeddedTemplates()) {
        constexpr std::string_view attr = "class=\"";
        for (auto at = page.bytes.find(attr); at != std::string_view::npos; at = page.bytes.find(attr, at + 1)) {
            const auto start = at + attr.size();
            const auto end = page.bytes.find('"', start);
            ASSERT_NE(end, std::string_view::npos) << page.path;
            std::string_view names = page.bytes.substr(start, end - start);
            while (!names.empty()) {
                const auto space = names.find(' ');
                const std::string_view name = names.substr(0, space);
                if (!name.empty()) used.emplace(name);
                names = space == std::string_view::npos ? std::string_view{} : names.substr(space + 1);
            }
        }
    }
    ASSERT_FALSE(used.empty());
    for (const std::string& name : used) {
        if (unstyled.contains(name)) continue;
        EXPECT_TRUE(stylesClass(css, name)) << "no rule for ." << name;
    }
}

}  // namespace
}  // namespace lumara
