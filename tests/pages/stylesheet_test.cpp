// The embedded stylesheet: the faults that break the look silently (a lost breakpoint, an
// unbalanced brace that swallows every rule after it, a class the pages use but nothing styles).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string>

#include "server/files/embedded_fs.h"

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

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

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
        constexpr std::string_view kAttr = "class=\"";
        for (auto at = page.bytes.find(kAttr); at != std::string_view::npos; at = page.bytes.find(kAttr, at + 1)) {
            const auto start = at + kAttr.size();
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

/// The declarations of the first rule whose selector list is exactly `selector`, or nothing.
std::optional<std::string> ruleBody(std::string_view css, std::string_view selector) {
    for (std::size_t from = 0;;) {
        const auto open = css.find('{', from);
        if (open == std::string_view::npos) return std::nullopt;
        const auto close = css.find('}', open);
        if (close == std::string_view::npos) return std::nullopt;
        const auto previous = css.find_last_of("};", open);
        const auto start = previous == std::string_view::npos ? 0 : previous + 1;
        std::string_view head = css.substr(start, open - start);
        while (!head.empty() && std::isspace(static_cast<unsigned char>(head.front()))) head.remove_prefix(1);
        while (!head.empty() && std::isspace(static_cast<unsigned char>(head.back()))) head.remove_suffix(1);
        if (head == selector) return std::string(css.substr(open + 1, close - open - 1));
        from = open + 1;
    }
}

TEST(StylesheetTest, KeyboardFocusShowsARingWhileTheFieldFocusRuleStays) {
    const std::string css = withoutComments(stylesheet());
    // The field's own focus look: a blue border and glow in place of the browser's outline.
    const auto fieldFocus = ruleBody(css, ".form-group input:focus");
    ASSERT_TRUE(fieldFocus);
    for (const std::string_view declaration :
         {"outline: none;", "border-color: #3498db;", "box-shadow: 0 0 5px rgba(52, 152, 219, 0.3);"}) {
        EXPECT_NE(fieldFocus->find(declaration), std::string::npos) << declaration;
    }
    // A ring for keyboard focus everywhere, and on text fields despite the rule above (same
    // weight, later in the sheet).
    const auto ring = ruleBody(css, ":focus-visible");
    ASSERT_TRUE(ring);
    EXPECT_NE(ring->find("outline: 3px solid #2c3e50;"), std::string::npos);
    const auto fieldRing = ruleBody(css, ".form-group input:focus-visible");
    ASSERT_TRUE(fieldRing);
    EXPECT_NE(fieldRing->find("outline: 3px solid #2c3e50;"), std::string::npos);
    EXPECT_GT(css.find(".form-group input:focus-visible"), css.find(".form-group input:focus {"));
    // On the dark header and footer the ring is white.
    const auto darkRing = ruleBody(css, ".header :focus-visible,\n.footer :focus-visible");
    ASSERT_TRUE(darkRing);
    EXPECT_NE(darkRing->find("outline-color: white;"), std::string::npos);
}

}  // namespace
}  // namespace lumara
