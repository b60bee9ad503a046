// The refused form post's page (templates/refused.html): the other pages' frame around its own
// message.
#include <gtest/gtest.h>

#include <string>

#include "pages/page_templates.h"
#include "server/files/embedded_fs.h"

namespace lumara {
namespace {

/// `html` without what each page has of its own: the title and description lines and the
/// content of the main element. What is left is the frame every page shares.
std::string frameOf(std::string_view html) {
    std::string frame;
    while (!html.empty()) {
        const std::size_t end = std::min(html.find('\n'), html.size() - 1) + 1;
        const std::string_view line = html.substr(0, end);
        html.remove_prefix(end);
        if (line.starts_with("<title>") || line.starts_with("<meta name=\"description\"")) continue;
        frame.append(line);
        if (!line.starts_with("<main class=\"main\">")) continue;
        const std::size_t mainEnd = html.find("</main>");
        if (mainEnd == std::string_view::npos) return frame + "(no </main>)";
        html.remove_prefix(mainEnd);
    }
    return frame;
}

TEST(RefusalPageTest, HasTheFrameOfTheOtherPages) {
    const Result<PageTemplates> pages = loadTemplates(FileTree{embeddedTemplates(), ""});
    ASSERT_TRUE(pages) << pages.error();
    // The login and registration pages, from which a refused form was posted, share one frame.
    const std::string login = renderPage(*pages, "login.html", PageData{});
    ASSERT_EQ(frameOf(renderPage(*pages, "register.html", PageData{})), frameOf(login));
    EXPECT_EQ(frameOf(renderPage(*pages, "refused.html", PageData{})), frameOf(login));
    // The frame is not all of it: the test above compares the heads, header and footer.
    EXPECT_NE(frameOf(login).find("<footer class=\"footer\">"), std::string::npos);
    EXPECT_NE(frameOf(login).find("<link rel=\"stylesheet\" href=\"/static/style.css\">"), std::string::npos);
}

TEST(RefusalPageTest, SaysWhyInSloveneAndLeadsHome) {
    const Result<PageTemplates> pages = loadTemplates(FileTree{embeddedTemplates(), ""});
    ASSERT_TRUE(pages) << pages.error();
    const std::string rendered = renderPage(*pages, "refused.html", PageData{});
    const std::string_view page = rendered;
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"sl\">\n"));
    EXPECT_TRUE(page.ends_with("</html>\n"));
    EXPECT_NE(page.find("<title>Lumara - Zavrnjeno</title>"), std::string_view::npos);
    EXPECT_NE(page.find("<meta name=\"description\" content=\""), std::string_view::npos);
    const std::string_view main = page.substr(page.find("<main"), page.find("</main>") - page.find("<main"));
    EXPECT_NE(main.find("<h2>Obrazec ni bil sprejet</h2>"), std::string_view::npos);
    EXPECT_NE(main.find("<div class=\"alert alert-error\" role=\"alert\">Obrazec je bil poslan z druge strani, zato "
                        "ga nismo sprejeli.</div>"),
              std::string_view::npos);
    EXPECT_NE(main.find("<a href=\"/\">← Nazaj na domačo stran</a>"), std::string_view::npos);
    // A page that a foreign site's post leads to holds no form, no script, no template syntax.
    for (const std::string_view absent : {"<form", "<script", " style=\"", "{{", "\n "}) {
        EXPECT_EQ(page.find(absent), std::string_view::npos) << absent;
    }
}

}  // namespace
}  // namespace lumara
