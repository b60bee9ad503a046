// The layout cache held to the template library: pages written from their layouts equal the
// library's rendering of the whole template, whatever the tags, the shape and the values.
#include "pages/page_layouts.h"

#include <gtest/gtest.h>
#include <kainjow/mustache.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pages/page_templates.h"
#include "support/page_samples.h"

namespace lumara {
namespace {

// Loads the embedded templates anew for each test, as the framework builds a fresh fixture object
// per test. A fatal failure in SetUp makes the framework skip the test body, so no test goes on
// with an empty set.
class PageLayoutsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Result<PageTemplates> loaded = loadTemplates(FileTree{embeddedTemplates(), ""});
        ASSERT_TRUE(loaded) << loaded.error();
        pages = *loaded;
    }

    PageTemplates pages;
};

/// The same values in the library's own terms, for rendering a reference.
kainjow::mustache::data referenceData(const PageData& page) {
    using Data = kainjow::mustache::data;
    // Keys are set just for values that exist. An absent key makes the library skip the section
    // and render its inverted form, so an empty Error selects the text in an inverted Error
    // section.
    Data view{Data::type::object};
    if (!page.Error.empty()) view.set("Error", page.Error);
    if (!page.Success.empty()) view.set("Success", page.Success);
    if (page.User) {
        Data user{Data::type::object};
        user.set("FullName", page.User->FullName);
        user.set("Username", page.User->Username);
        user.set("Email", page.User->Email);
        user.set("ID", std::to_string(page.User->ID));
        view.set("User", user);
    }
    // A null pointer sets no key and an empty list sets an empty one; in both cases an Accounts
    // section gives nothing and an inverted one shows.
    if (page.Accounts) {
        Data list{Data::type::list};
        for (const AccountEntry& a : *page.Accounts) {
            Data entry{Data::type::object};
            entry.set("Name", a.Name);
            entry.set("Number", a.Number);
            entry.set("Balance", a.Balance);
            list.push_back(entry);
        }
        view.set("Accounts", list);
    }
    return view;
}

std::vector<PageData> sampleData() {
    // PageData holds a pointer to the list, so the list is static: it must outlive the vector
    // returned here.
    static const std::vector<AccountEntry> kNone;
    std::vector<PageData> all(5);
    all[1].Error = "e1";
    all[2].Error = "e2";
    all[2].Success = "s2";
    all[3].User = makeUser("Bor Vrelnik", 7);
    all[3].Accounts = &kSampleAccounts;
    all[4].Success = "s4";
    all[4].Accounts = &kNone;
    return all;
}

TEST_F(PageLayoutsTest, PagesRenderAsTheLibraryRendersThemWhole) {
    // Pages are rendered piece by piece; whatever the layout of tags and lines, the result is
    // the library's rendering of the whole template, once its indentation is dropped.
    const std::string_view layouts[] = {
        "a {{Error}} b\nplain\n{{#Success}}\nS: {{Success}}\n{{/Success}}\ntail {{^Error}}none{{/Error}} end\nno newline",
        "{{! a comment\nover two lines }}\nx\n{{#Accounts}}\n<li>{{Name}}</li>\n<li>fixed</li>\n{{/Accounts}}\ny {{#User}}{{FullName}}{{/User}} z\n",
        "start\n{{#Accounts}}{{Name}},{{/Accounts}}\n{{#Error}}E{{/Error}}{{#Success}}S{{/Success}}\nend",
        "a\r\n{{#Error}}\r\n{{Error}}\r\n{{/Error}}\r\nb\r\n",
        "{{#User}}\n<p>{{FullName}}</p>\n{{#Accounts}}\n{{Name}} {{FullName}} {{Username}}\n{{/Accounts}}\n{{/User}}\nafter\n",
        "x {{\nError\n}} y\nz\n{{{Success}}}\n{{^Accounts}}\nno accounts\n{{/Accounts}}",
        "{{=<% %>=}}\n<%Error%>\n<%={{ }}=%>\n{{Success}}\n",
        "before {{#Error}}{{/Error}}\nafter {{^Success}}{{/Success}}\nend\n",
        "only text\nno tags at all\n",
        "{{Error}}",
        "",
    };
    for (const std::string_view layout : layouts) {
        SCOPED_TRACE(layout);
        const EmbeddedFile files[] = {{"templates/p.html", layout}};
        const Result<PageTemplates> loaded = loadTemplates(FileTree{files, ""});
        ASSERT_TRUE(loaded) << loaded.error();
        for (const PageData& data : sampleData()) {
            // The reference is built from the text with indentation removed, because the page
            // output has none. The library keeps its own escaping here, which differs from
            // escapeHTMLText on quotes and plus signs, so sample values holding these would
            // compare unequal.
            kainjow::mustache::mustache whole{withoutIndentation(layout)};
            EXPECT_EQ(renderPage(*loaded, "p.html", data), whole.render(referenceData(data)));
        }
    }

    for (const EmbeddedFile& file : embeddedTemplates()) {
        SCOPED_TRACE(file.path);
        // Turns templates/home.html into home.html. Without a slash, npos + 1 wraps to 0 and the
        // whole path is the name.
        const std::string_view name = file.path.substr(file.path.rfind('/') + 1);
        for (const PageData& data : sampleData()) {
            kainjow::mustache::mustache whole{withoutIndentation(file.bytes)};
            EXPECT_EQ(renderPage(pages, name, data), whole.render(referenceData(data)));
        }
    }
}

/// Data sets whose every value holds markup, NUL, '+' and the marker-like control bytes, in
/// every shape the pages know, and one list longer than a layout takes.
std::vector<PageData> hostileData() {
    // The literal is split after \x01 and \x03 because a hex escape takes in the digits that
    // follow: unsplit, \x010 would be one escape. The NUL is appended as a char, since the
    // constructor from a literal stops at the first one.
    static const std::string kNasty = std::string(
                                          "<b>&\"'+ \x01"
                                          "0\x02 \x03"
                                          "1\x02 {{Error}}") +
                                      '\0' + "end";
    static const std::vector<AccountEntry> kOne = {{kNasty + "n", kNasty + "#", kNasty + "€"}};
    static const std::vector<AccountEntry> kMany = [] {
        std::vector<AccountEntry> list;
        // Three entries above kMaxLaidOutAccounts, numbered from 0 so that a dropped, repeated or
        // swapped row changes the output.
        for (std::size_t i = 0; i < kMaxLaidOutAccounts + 3; ++i)
            list.push_back({"A" + std::to_string(i) + kNasty, "N" + std::to_string(i), "+" + std::to_string(i)});
        return list;
    }();
    std::vector<PageData> all;
    // The cast gives all four list items one type; with a bare nullptr the element type could not
    // be deduced. Null, one, the samples and many accounts, times eight bit patterns, give 32 data
    // sets.
    for (const std::vector<AccountEntry>* accounts :
         {static_cast<const std::vector<AccountEntry>*>(nullptr), &kOne, &kSampleAccounts, &kMany}) {
        // Each bit switches one value on: 5 is binary 101, giving Error and User without Success.
        for (int bits = 0; bits < 8; ++bits) {
            PageData data;
            if (bits & 1) data.Error = "E" + kNasty;
            if (bits & 2) data.Success = "+S" + kNasty;
            if (bits & 4) data.User = makeUser(kNasty + "F", -1234567890123, kNasty + "U", kNasty + "@");
            data.Accounts = accounts;
            all.push_back(std::move(data));
        }
    }
    return all;
}

TEST_F(PageLayoutsTest, RenderingEqualsTheLibrarysWholePageRenderWithTheEscapeHook) {
    const auto reference = [](std::string_view text, const PageData& data) {
        kainjow::mustache::mustache whole{withoutIndentation(text)};
        // Must come before render: without it the library would write quotes its own way and leave
        // plus signs alone, and would disagree with the page output.
        whole.set_custom_escape(escapeHTMLText);
        return whole.render(referenceData(data));
    };
    std::vector<std::pair<std::string, std::string_view>> sources;  // (page name, template text)
    for (const EmbeddedFile& file : embeddedTemplates())
        sources.emplace_back(file.path.substr(file.path.rfind('/') + 1), file.bytes);
    // Covers unescaped tags, a name looked up from inside an account in the enclosing user, and
    // control bytes in the template text itself that also occur in the values.
    const std::string_view layouts[] = {
        "{{{Error}}}|{{Error}}|{{&Success}}|{{#User}}{{{FullName}}}{{FullName}}{{ID}}{{/User}}\n"
        "{{#Accounts}}{{{Name}}}{{Number}}{{& Balance}}\n{{/Accounts}}{{^Accounts}}none{{/Accounts}}",
        "{{#User}}{{#Accounts}}{{Username}}/{{Name}}{{/Accounts}}{{/User}}{{^User}}anon{{/User}}",
        "marker bytes \x01 and \x03 in the page itself {{Error}} {{#User}}{{Email}}{{/User}}",
    };
    // Index f here belongs to layouts[f]; the reference below needs the same text the fixture was
    // loaded from.
    std::vector<Result<PageTemplates>> fixtures;
    for (const std::string_view layout : layouts) {
        const EmbeddedFile files[] = {{"templates/p.html", layout}};
        fixtures.push_back(loadTemplates(FileTree{files, ""}));
        ASSERT_TRUE(fixtures.back()) << fixtures.back().error();
    }

    std::string out;  // reused, as the handlers reuse their buffers
    const std::vector<PageData> data = hostileData();
    for (int round = 0; round < 2; ++round) {  // the second round renders from the layouts made in the first
        for (const auto& [name, text] : sources) {
            SCOPED_TRACE(name);
            for (std::size_t i = 0; i < data.size(); ++i) {
                SCOPED_TRACE(i);
                const std::string expected = reference(text, data[i]);
                // The result is compared before the next call, which may write over out.
                // renderWholePage has to give the same bytes, so both ways of rendering are held
                // to one reference.
                EXPECT_EQ(renderPage(pages, name, data[i], out), expected);
                EXPECT_EQ(renderWholePage(pages, name, data[i]), expected);
            }
        }
        for (std::size_t f = 0; f < fixtures.size(); ++f) {
            SCOPED_TRACE(layouts[f]);
            for (std::size_t i = 0; i < data.size(); ++i) {
                SCOPED_TRACE(i);
                // The same buffer passes on from the embedded pages, so text left by a longer page
                // must not show through.
                EXPECT_EQ(renderPage(*fixtures[f], "p.html", data[i], out), reference(layouts[f], data[i]));
            }
        }
    }
}

}  // namespace
}  // namespace lumara
