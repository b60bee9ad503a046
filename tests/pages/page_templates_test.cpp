// The four embedded pages rendered through the view layer, and the loader on small fixture trees.
#include "pages/page_templates.h"

#include <gtest/gtest.h>
#include <kainjow/mustache.hpp>

#include <atomic>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/page_samples.h"

namespace lumara {
namespace {

/// Whether every piece occurs in `html`, each after the end of the one before.
::testing::AssertionResult inOrder(std::string_view html, std::initializer_list<std::string_view> pieces) {
    // Start of the part not yet searched. Taking the first hit for a piece leaves the most text
    // for the pieces after it, so a page that holds them in order is found to do so: a and b pass
    // in xaxb and fail in ba.
    std::size_t from = 0;
    for (const std::string_view piece : pieces) {
        const auto at = html.find(piece, from);
        if (at == std::string_view::npos) {
            return ::testing::AssertionFailure() << "missing, or out of order: " << piece;
        }
        from = at + piece.size();
    }
    return ::testing::AssertionSuccess();
}

std::size_t occurrences(std::string_view html, std::string_view piece) {
    std::size_t n = 0;
    // Hits do not overlap: aa occurs once in aaa, as the search goes on behind the hit. The piece
    // must not be empty, since the position would then stand still and the loop would not end.
    for (auto at = html.find(piece); at != std::string_view::npos; at = html.find(piece, at + piece.size())) ++n;
    return n;
}

// Gives each test its own freshly loaded set of the embedded pages and a short way to render the
// dashboard. Tests of the loader build their own small trees and leave pages alone.
class PageTemplatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        Result<PageTemplates> loaded = loadTemplates(FileTree{embeddedTemplates(), ""});
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded.error(), "");
        pages = *loaded;
    }

    // The user is moved into data and the accounts are the two shared samples. Tests that need
    // other accounts or no user fill a PageData themselves.
    std::string dashboard(std::shared_ptr<const User> user) const {
        PageData data;
        data.User = std::move(user);
        data.Accounts = &kSampleAccounts;
        return renderPage(pages, "dashboard.html", data);
    }

    PageTemplates pages;
};

TEST_F(PageTemplatesTest, EveryPageHasTheCommonFrameAndFooter) {
    struct Case {
        std::string_view name, title, heading, footer;
    };
    // The expected footers join neighbouring lines by a bare line feed, so indentation left in
    // front of the second paragraph would fail the row.
    const Case cases[] = {
        {"home.html", "Lumara - Varno spletno bančništvo", "Dobrodošli v Lumara",
         "<p>© 2026 Lumara. Vse pravice pridržane. | <a href=\"#\">Pogoji uporabe</a> | "
         "<a href=\"#\">Varstvo podatkov</a></p>\n"
         "<p class=\"license\">Lumara je demonstracijska banka brez prave bančne licence; "
         "prikazani računi in zneski niso resnični.</p>"},
        {"register.html", "Lumara - Registracija", "Registracija novega uporabnika",
         "<p>© 2026 Lumara. Vse pravice pridržane.</p>\n"
         "<p class=\"license\">Lumara je demonstracijska banka brez prave bančne licence; "
         "prikazani računi in zneski niso resnični.</p>"},
        {"login.html", "Lumara - Prijava", "Prijava v vaš račun",
         "<p>© 2026 Lumara. Vse pravice pridržane.</p>\n"
         "<p class=\"license\">Lumara je demonstracijska banka brez prave bančne licence; "
         "prikazani računi in zneski niso resnični.</p>"},
        {"dashboard.html", "🏦 Lumara - Dashboard", "Pregled vaših računov",
         "<p>© 2026 Lumara. Vse pravice pridržane.</p>\n"
         "<p class=\"license\">Lumara je demonstracijska banka brez prave bančne licence; "
         "prikazani računi in zneski niso resnični. | Uporabnik: bvrelnik</p>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The dashboard's footer names the user, so that page gets one; the others are rendered
        // from an empty PageData.
        const std::string html =
            c.name == "dashboard.html" ? dashboard(makeUser("Bor Vrelnik")) : renderPage(pages, c.name, PageData{});
        EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n<html lang=\"sl\">\n"));
        // The joined strings are temporaries, which live until the end of this statement, so the
        // views in the list stay valid during the call.
        EXPECT_TRUE(inOrder(html, {
                                      "<meta charset=\"UTF-8\">",
                                      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
                                      "<title>" + std::string(c.title) + "</title>",
                                      "<link rel=\"stylesheet\" href=\"/static/style.css\">",
                                      "</head>",
                                      "<div class=\"container\">",
                                      "<header class=\"header\">",
                                      "<div class=\"bank-logo\">",
                                      "<h1>🏦 Lumara</h1>",
                                      "<p class=\"tagline\">Vaša varnost, naša prioriteta</p>",
                                      "</header>",
                                      "<main class=\"main\">",
                                      "<h2>" + std::string(c.heading) + "</h2>",
                                      "</main>",
                                      "<footer class=\"footer\">",
                                      c.footer,
                                      "</footer>",
                                      "</div>",
                                      "</html>",
                                  }));
        EXPECT_EQ(occurrences(html, "<h1"), 1u);
        EXPECT_EQ(occurrences(html, "<h2"), 1u);
        EXPECT_EQ(html.find("<script"), std::string::npos);
        // Two opening braces left in the output would mean a tag was copied instead of filled in.
        EXPECT_EQ(html.find("{{"), std::string::npos);
        EXPECT_EQ(occurrences(html, "class=\"user-info\""), c.name == "dashboard.html" ? 1u : 0u);
    }
}

TEST_F(PageTemplatesTest, AlertBoxesShowOnlyNonEmptyMessagesSuccessFirst) {
    constexpr std::string_view kRegistered = "Registracija je bila uspešna! Sedaj se lahko prijavite.";
    constexpr std::string_view kWrong = "Napačno uporabniško ime ali geslo!";
    const std::string successBox =
        "<div class=\"alert alert-success\" role=\"status\">" + std::string(kRegistered) + "</div>";
    const std::string errorBox = "<div class=\"alert alert-error\" role=\"alert\">" + std::string(kWrong) + "</div>";
    struct Case {
        std::string_view page, error, success;
        std::vector<std::string> boxes;  ///< expected, in page order
    };
    // Rows give both messages and the boxes they must lead to. A message with no box on the page
    // is dropped without a trace, as the registration page does with Success.
    const Case cases[] = {
        {"register.html", "", "", {}},
        {"login.html", "", "", {}},
        {"register.html",
         "Vsa polja so obvezna!",
         "",
         {"<div class=\"alert alert-error\" role=\"alert\">Vsa polja so obvezna!</div>"}},
        {"register.html", "", std::string_view(kRegistered), {}},  // the page has no success box
        {"login.html", "", std::string_view(kRegistered), {successBox}},
        {"login.html", std::string_view(kWrong), "", {errorBox}},
        {"login.html", std::string_view(kWrong), std::string_view(kRegistered), {successBox, errorBox}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.page) + " error=" + std::string(c.error) + " success=" + std::string(c.success));
        PageData data;
        data.Error = c.error;
        data.Success = c.success;
        const std::string html = renderPage(pages, c.page, data);
        // An unknown page renders as an empty string, which would satisfy the rows that expect no
        // box, so it is ruled out first.
        ASSERT_FALSE(html.empty());
        // The text matches once per box: in a class list such as alert alert-error, just the first
        // word follows the opening quote.
        EXPECT_EQ(occurrences(html, "class=\"alert"), c.boxes.size());
        // The search resumes behind the box just found, so Success in front of Error is checked,
        // not merely that both exist.
        std::size_t from = 0;
        for (const std::string& box : c.boxes) {
            const auto at = html.find(box, from);
            ASSERT_NE(at, std::string::npos) << box;
            from = at + box.size();
        }
        // The boxes sit between the subtitle and the form.
        if (!c.boxes.empty()) {
            EXPECT_TRUE(inOrder(html, {"class=\"form-subtitle\"", c.boxes.front(), "<form class=\"auth-form\""}));
        }
    }
}

TEST_F(PageTemplatesTest, InsertedValuesAreEscapedForHtmlText) {
    struct Case {
        std::string label;
        std::string typed, shown;
    };
    // The typed NUL needs the explicit length: 3 bytes for Ana, 1 for the NUL, 6 for Zalovi and 2
    // for č make 12. It is shown as U+FFFD, in UTF-8 the bytes EF BF BD. An ampersand is escaped
    // without regard to what follows, so a typed entity appears to the reader as it was typed.
    const Case cases[] = {
        {"markup", "Tom & <b>\"Jerry\"</b> 'x' +1", "Tom &amp; &lt;b&gt;&#34;Jerry&#34;&lt;/b&gt; &#39;x&#39; &#43;1"},
        {"nul", std::string("Ana\0Zalovič", 12), "Ana\xEF\xBF\xBDZalovič"},
        {"utf-8 untouched", "Žiga Čebašek 🏦", "Žiga Čebašek 🏦"},
        {"entity typed", "&amp;", "&amp;amp;"},
        {"tags typed are not re-read", "{{User.Email}} {{{x}}}", "{{User.Email}} {{{x}}}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string html = dashboard(makeUser(c.typed));
        // The full name appears twice, first in the greeting and then in the details; both places
        // must carry the escaped form.
        EXPECT_TRUE(inOrder(html, {"Dobro došli, <strong>" + c.shown + "</strong>!",
                                   "<strong>Polno ime:</strong>\n<span>" + c.shown + "</span>"}));
        // Limited to inputs with a left angle bracket: the plain UTF-8 and brace rows are shown as
        // typed, so their text is in the page by right.
        if (c.typed.find('<') != std::string::npos) {
            EXPECT_EQ(html.find(c.typed), std::string::npos);
        }
        EXPECT_EQ(html.find('\0'), std::string::npos);
    }

    // Every other field is escaped the same way, at each place it shows.
    const std::string html = dashboard(makeUser("Bor", 1, "<u>+", "\"e\"@x"));
    EXPECT_EQ(html.find("<u>"), std::string::npos);
    EXPECT_EQ(occurrences(html, "&lt;u&gt;&#43;"), 2u);  // user details and footer
    EXPECT_EQ(occurrences(html, "<span>&#34;e&#34;@x</span>"), 1u);

    // Error enters the page as a value at the top level of the data, not as a field of the user,
    // and is held to the same escaping.
    PageData data;
    data.Error = "<i>'x'</i>";
    EXPECT_TRUE(inOrder(renderPage(pages, "register.html", data),
                        {"<div class=\"alert alert-error\" role=\"alert\">&lt;i&gt;&#39;x&#39;&lt;/i&gt;</div>"}));
}

TEST_F(PageTemplatesTest, DashboardShowsTheAccountHolder) {
    const std::string html = dashboard(makeUser("Bor Vrelnik", 12, "bvrelnik", "bor@example.com"));
    EXPECT_TRUE(inOrder(html, {
                                  "<div class=\"user-info\">",
                                  "<span>Dobro došli, <strong>Bor Vrelnik</strong>!</span>",
                                  "<a href=\"/logout\" class=\"logout-btn\">Odjava</a>",
                                  "</header>",
                                  "<h3>Podatki o uporabniku</h3>",
                                  "<strong>Polno ime:</strong>",
                                  "<span>Bor Vrelnik</span>",
                                  "<strong>Uporabniško ime:</strong>",
                                  "<span>bvrelnik</span>",
                                  "<strong>E-mail:</strong>",
                                  "<span>bor@example.com</span>",
                                  "<strong>Strankarski ID:</strong>",
                                  "<span>LUM-12</span>",
                              }));

    struct Case {
        std::int64_t id;
        std::string_view shown;
    };
    // The last id is 2 to the power 53 plus 1, the first whole number a double cannot hold; a
    // detour through floating point would end it in 992.
    const Case ids[] = {{1, "LUM-1"}, {12, "LUM-12"}, {9007199254740993, "LUM-9007199254740993"}};
    for (const Case& c : ids) {
        SCOPED_TRACE(c.id);
        // The closing tag in the searched text keeps LUM-1 from matching inside LUM-12.
        EXPECT_EQ(occurrences(dashboard(makeUser("X", c.id)), "<span>" + std::string(c.shown) + "</span>"), 1u);
    }
}

TEST_F(PageTemplatesTest, DashboardListsAccountsAndTransactionsInOrder) {
    const std::string html = dashboard(makeUser("Bor Vrelnik"));
    // One card per entry of kSampleAccounts; the count rules out extra cards, which the ordered
    // search below would let pass.
    EXPECT_EQ(occurrences(html, "<div class=\"account-card\">"), 2u);
    EXPECT_TRUE(inOrder(html, {
                                  "<h3>Vaši bančni računi</h3>",
                                  "<div class=\"accounts-grid\">",
                                  "<h4>Glavni račun</h4>",
                                  "<span class=\"account-status\">Aktiven</span>",
                                  "<p class=\"account-number\">SI56 1234 5678 9012 345</p>",
                                  "<span class=\"balance-label\">Razpoložljivo stanje:</span>",
                                  "<span class=\"balance-amount\">€2,456.78</span>",
                                  "<button type=\"button\" class=\"btn btn-sm btn-primary\">Upravljaj</button>",
                                  "<button type=\"button\" class=\"btn btn-sm btn-outline\">Zgodovina</button>",
                                  "<h4>Varčevalni račun</h4>",
                                  "<span class=\"account-status\">Aktiven</span>",
                                  "<p class=\"account-number\">SI56 1234 5678 9012 999</p>",
                                  "<span class=\"balance-amount\">€15,230.45</span>",
                              }));

    // Nothing in the data holds transactions or notices, so these pieces pin text that belongs to
    // the page itself and does not depend on the user.
    EXPECT_EQ(occurrences(html, "<div class=\"transaction-item\">"), 3u);
    EXPECT_TRUE(inOrder(html, {
                                  "<h3>Zadnje transakcije</h3>",
                                  "<span class=\"transaction-desc\">Nakup - Trgovec d.o.o.</span>",
                                  "<span class=\"transaction-date\">10.02.2026</span>",
                                  "<span class=\"transaction-amount negative\">-€24.50</span>",
                                  "<span class=\"transaction-desc\">Plača - Delodajalec d.o.o.</span>",
                                  "<span class=\"transaction-date\">01.02.2026</span>",
                                  "<span class=\"transaction-amount positive\">+€2,100.00</span>",
                                  "<span class=\"transaction-desc\">Prevzem gotovine - Bankomat</span>",
                                  "<span class=\"transaction-date\">28.01.2026</span>",
                                  "<span class=\"transaction-amount negative\">-€100.00</span>",
                                  "<button type=\"button\" class=\"btn btn-outline\">Prikaži vse transakcije</button>",
                                  "<h3>🔔 Obvestila</h3>",
                                  "<span class=\"notification-icon\">ℹ️</span>",
                                  "<strong>Varnostno posodobljeno</strong>",
                              }));

    // Entry values are escaped like any other.
    const std::vector<AccountEntry> odd = {{"<A&B>", "+1", "'0'"}};
    PageData data;
    // data keeps a pointer to odd, which therefore has to live until the rendering is done.
    data.Accounts = &odd;
    EXPECT_TRUE(inOrder(renderPage(pages, "dashboard.html", data),
                        {"<h4>&lt;A&amp;B&gt;</h4>", "<p class=\"account-number\">&#43;1</p>",
                         "<span class=\"balance-amount\">&#39;0&#39;</span>"}));
}

TEST_F(PageTemplatesTest, MissingValuesRenderAsEmpty) {
    // With no user set the tags render as nothing while the fixed text around them stays, so the
    // customer number shrinks to its LUM- prefix.
    const std::string html = renderPage(pages, "dashboard.html", PageData{});
    EXPECT_TRUE(inOrder(html, {"Dobro došli, <strong></strong>!", "<span>LUM-</span>", "Uporabnik: </p>"}));
    EXPECT_EQ(html.find("class=\"account-card\""), std::string::npos);

    const std::vector<AccountEntry> none;
    PageData data;
    // An empty list gives the same result as no list at all.
    data.Accounts = &none;
    EXPECT_EQ(renderPage(pages, "dashboard.html", data).find("class=\"account-card\""), std::string::npos);

    // An unknown name and a set without pages give an empty string instead of an error, so a
    // caller has to test for emptiness to notice a wrong name.
    EXPECT_EQ(renderPage(pages, "missing.html", PageData{}), "");
    EXPECT_EQ(renderPage(PageTemplates{}, "home.html", PageData{}), "");
}

// Form actions, field names and links are compared as exact text; renaming a field in a template
// without the code that reads the posted form shows up here. Attribute order is part of the
// comparison as well, so moving an attribute fails although a browser would not care.
TEST_F(PageTemplatesTest, FormsPostTheFieldsTheHandlersRead) {
    const std::string registerPage = renderPage(pages, "register.html", PageData{});
    EXPECT_TRUE(inOrder(
        registerPage,
        {
            "<form class=\"auth-form\" method=\"POST\" action=\"/register\">",
            "<label for=\"fullName\">Polno ime in priimek:</label>",
            "<input type=\"text\" id=\"fullName\" name=\"fullName\" required placeholder=\"Bor Vrelnik\" autocomplete=\"name\">",
            "<label for=\"username\">Uporabniško ime:</label>",
            "<input type=\"text\" id=\"username\" name=\"username\" required placeholder=\"bvrelnik\" autocomplete=\"username\" "
            "autocapitalize=\"none\" spellcheck=\"false\" aria-describedby=\"username-help\">",
            "<small class=\"form-help\" id=\"username-help\">Izbrite unikatno uporabniško ime za prijavo</small>",
            "<label for=\"email\">E-mail naslov:</label>",
            "<input type=\"email\" id=\"email\" name=\"email\" required placeholder=\"bor.vrelnik@example.com\" "
            "autocomplete=\"email\" inputmode=\"email\">",
            "<label for=\"password\">Geslo:</label>",
            "<input type=\"password\" id=\"password\" name=\"password\" required autocomplete=\"new-password\" "
            "aria-describedby=\"password-help\">",
            "<small class=\"form-help\" id=\"password-help\">Uporabite močno geslo z vsaj 8 znaki</small>",
            "<div class=\"terms-section\">",
            "<label class=\"checkbox-container\">",
            "<input type=\"checkbox\" required>",
            "<span class=\"checkmark\"></span>",
            "Strinjam se s <a href=\"#\">pogoji uporabe</a> in <a href=\"#\">politiko zasebnosti</a>",
            "<button type=\"submit\" class=\"btn btn-primary\">Ustvari račun</button>",
            "</form>",
            "<p>Že imate račun? <a href=\"/login\">Prijavite se</a></p>",
            "<a href=\"/\">← Nazaj na domačo stran</a>",
            "<h3>Varnost vaših podatkov</h3>",
        }));
    // Four typed fields and the terms box. That box has no name attribute, so a browser does not
    // send it with the form; its required attribute makes the browser insist on it.
    EXPECT_EQ(occurrences(registerPage, "<input"), 5u);
    EXPECT_EQ(occurrences(registerPage, "value="), 0u);  // nothing typed is ever shown again

    const std::string loginPage = renderPage(pages, "login.html", PageData{});
    EXPECT_TRUE(inOrder(
        loginPage,
        {
            "<form class=\"auth-form\" method=\"POST\" action=\"/login\">",
            "<label for=\"username\">Uporabniško ime:</label>",
            "<input type=\"text\" id=\"username\" name=\"username\" required placeholder=\"Vnesite uporabniško ime\" "
            "autocomplete=\"username\" autocapitalize=\"none\" spellcheck=\"false\">",
            "<label for=\"password\">Geslo:</label>",
            "<input type=\"password\" id=\"password\" name=\"password\" required placeholder=\"Vnesite geslo\" "
            "autocomplete=\"current-password\">",
            "<div class=\"form-options\">",
            "<label class=\"checkbox-container\">",
            "<input type=\"checkbox\" name=\"remember\">",
            "<span class=\"checkmark\"></span>",
            "Zapomni si me",
            "<a href=\"#\" class=\"forgot-password\">Pozabljeno geslo?</a>",
            "<button type=\"submit\" class=\"btn btn-primary\">Prijavite se</button>",
            "</form>",
            "<p>Nimate še računa? <a href=\"/register\">Registrirajte se</a></p>",
            "<a href=\"/\">← Nazaj na domačo stran</a>",
            "<h3>Hiter dostop za demo</h3>",
            "<strong>Demo račun 1:</strong>",
            "Uporabnik: <span class=\"demo-credential\">bvrelnik</span>",
            "<strong>Demo račun 2:</strong>",
            "Uporabnik: <span class=\"demo-credential\">azalovic</span>",
            "<h3>Varnostni nasveti</h3>",
        }));
    // User name, password and the remember box, which has a name and is therefore posted when
    // ticked.
    EXPECT_EQ(occurrences(loginPage, "<input"), 3u);

    const std::string homePage = renderPage(pages, "home.html", PageData{});
    EXPECT_TRUE(inOrder(homePage, {
                                      "<div class=\"welcome-section\">",
                                      "<div class=\"welcome-content\">",
                                      "<h3>Najvišja varnost</h3>",
                                      "<h3>Enostavno upravljanje</h3>",
                                      "<h3>Dostopnost 24/7</h3>",
                                      "<h3>Dostop do vašega računa</h3>",
                                      "<a href=\"/login\" class=\"btn btn-primary\">Prijava</a>",
                                      "<a href=\"/register\" class=\"btn btn-secondary\">Registracija</a>",
                                      "class=\"info-sidebar\"",
                                      "<h4>📞 Stik z nami</h4>",
                                      "Pon-Pet: 8:00-20:00",
                                      "Sob: 9:00-13:00",
                                      "<h4>Varnostno obvestilo</h4>",
                                  }));
    EXPECT_EQ(occurrences(homePage, "<form"), 0u);
}

/// The value of attribute `name` in the tag that starts at `tag`, or nothing.
std::optional<std::string_view> attribute(std::string_view html, std::size_t tag, std::string_view name) {
    // Cuts the text at the first closing angle bracket, so an attribute of a later tag cannot be
    // found by mistake. tag must be the position of the opening bracket, and a closing bracket
    // inside an attribute value would end the element early.
    const std::string_view element = html.substr(tag, html.find('>', tag) - tag);
    // The leading space makes the name match whole: type is not found inside data-type.
    const std::string needle = " " + std::string(name) + "=\"";
    const auto at = element.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + needle.size();
    // The result is a view into html, so html has to outlive it. An attribute with empty quotes
    // gives an empty view, which differs from nothing.
    return element.substr(start, element.find('"', start) - start);
}

std::vector<std::size_t> tagsNamed(std::string_view html, std::string_view tag) {
    std::vector<std::size_t> found;
    // The trailing space ends the tag name, so link does not match links; a tag without attributes
    // is not found. tag may include its first attribute, as in link rel="icon", which then has to
    // stand first and have another behind it.
    const std::string needle = "<" + std::string(tag) + " ";
    for (auto at = html.find(needle); at != std::string_view::npos; at = html.find(needle, at + 1)) found.push_back(at);
    return found;
}

TEST_F(PageTemplatesTest, PagesNameTheirIconAndDescriptionAndLoadNothingElse) {
    // Both messages, the user and the accounts are set, so that sections shown just for one of
    // them are rendered and searched too.
    PageData full;
    full.Error = "e";
    full.Success = "s";
    full.User = makeUser("Bor Vrelnik");
    full.Accounts = &kSampleAccounts;
    for (const std::string_view name : {"home.html", "register.html", "login.html", "dashboard.html"}) {
        SCOPED_TRACE(name);
        const std::string html = renderPage(pages, name, full);
        const std::string_view head = std::string_view(html).substr(0, html.find("</head>"));

        const auto icons = tagsNamed(head, "link rel=\"icon\"");
        ASSERT_EQ(icons.size(), 1u);
        const auto icon = attribute(head, icons.front(), "href");
        ASSERT_TRUE(icon);
        // %3C is the encoded left angle bracket; the icon is an SVG image carried in the link
        // itself and needs no request of its own.
        EXPECT_TRUE(icon->starts_with("data:image/svg+xml,%3Csvg")) << *icon;
        // A bare # would start a fragment and cut the image short, and a double quote would end
        // the attribute.
        EXPECT_EQ(icon->find_first_of(" <>\"#"), std::string_view::npos) << "not URL-encoded: " << *icon;

        const auto metas = tagsNamed(head, "meta name=\"description\"");
        ASSERT_EQ(metas.size(), 1u);
        const auto description = attribute(head, metas.front(), "content");
        ASSERT_TRUE(description);
        EXPECT_GT(description->size(), 40u);
        EXPECT_TRUE(inOrder(head, {"name=\"viewport\"", "name=\"description\"", "<title>"}));

        // Everything the page needs is the stylesheet and its own markup: no inline styles or
        // scripts, no other fetched resource.
        EXPECT_EQ(html.find("<style"), std::string::npos);
        EXPECT_EQ(html.find(" style=\""), std::string::npos);
        // Looks for a space, the letters on, further lowercase letters and then an equals sign
        // with a quote. For an onclick attribute the letters run up to the equals sign and the
        // check fails, while the word on in running text passes.
        for (auto at = html.find(" on"); at != std::string::npos; at = html.find(" on", at + 1)) {
            // Starts behind the letters on. islower is defined for unsigned char values, so the
            // cast is needed for the negative chars that UTF-8 bytes can become.
            auto end = at + 3;
            while (end < html.size() && std::islower(static_cast<unsigned char>(html[end]))) ++end;
            EXPECT_FALSE(end > at + 3 && html.compare(end, 2, "=\"") == 0) << "event handler: " << html.substr(at, 20);
        }
        EXPECT_EQ(html.find(" src=\""), std::string::npos);
        // Holds when the first plain http address is the SVG namespace name, which is an
        // identifier and is not fetched, or when neither text occurs, as both searches then give
        // npos.
        EXPECT_EQ(html.find("http://"), html.find("http://www.w3.org/2000/svg"));
        EXPECT_EQ(html.find("https://"), std::string::npos);
        EXPECT_EQ(occurrences(html, "<link "), 2u);
    }
}

TEST_F(PageTemplatesTest, FieldsCarryAutofillHintsAndTheirHelpLines) {
    struct Field {
        std::string_view type, name, autocomplete, describedBy;
        bool username;  ///< gets no capital and no spelling check
    };
    struct Case {
        std::string_view page;
        std::vector<Field> fields;
    };
    const Case cases[] = {
        {"register.html",
         {{"text", "fullName", "name", "", false},
          {"text", "username", "username", "username-help", true},
          {"email", "email", "email", "", false},
          {"password", "password", "new-password", "password-help", false}}},
        {"login.html",
         {{"text", "username", "username", "", true}, {"password", "password", "current-password", "", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        const std::string html = renderPage(pages, c.page, PageData{});
        for (const Field& field : c.fields) {
            SCOPED_TRACE(field.name);
            // Finds the field by type and id together, so the two have to stand first and in that
            // order in the template.
            const auto at =
                html.find("<input type=\"" + std::string(field.type) + "\" id=\"" + std::string(field.name) + "\"");
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(attribute(html, at, "autocomplete"), field.autocomplete);
            using Value = std::optional<std::string_view>;
            // The Value alias gives both branches of the conditional a common type. For other
            // fields the attribute must be missing, not merely hold another value.
            EXPECT_EQ(attribute(html, at, "autocapitalize"), field.username ? Value("none") : std::nullopt);
            EXPECT_EQ(attribute(html, at, "spellcheck"), field.username ? Value("false") : std::nullopt);
            EXPECT_EQ(attribute(html, at, "inputmode"), field.type == "email" ? Value("email") : std::nullopt);
            const auto describedBy = attribute(html, at, "aria-describedby");
            // A field without a help line must lack the attribute, since an empty one would name
            // no element; the checks below need a help line and are passed over.
            if (field.describedBy.empty()) {
                EXPECT_FALSE(describedBy);
                continue;
            }
            ASSERT_EQ(describedBy, field.describedBy);
            // The help line it names is the one right after the field, in the same group.
            const std::string helpLine = "<small class=\"form-help\" id=\"" + std::string(field.describedBy) + "\">";
            // The first closing div behind the field ends its group. A missing help line gives
            // npos, which is not below any position, so it fails here too.
            const auto groupEnd = html.find("</div>", at);
            EXPECT_LT(html.find(helpLine, at), groupEnd);
            EXPECT_EQ(occurrences(html, "id=\"" + std::string(field.describedBy) + "\""), 1u);
        }
        // Every help line is tied to a field.
        for (const std::size_t help : tagsNamed(html, "small")) {
            const auto id = attribute(html, help, "id");
            ASSERT_TRUE(id) << "help line without an id";
            EXPECT_EQ(occurrences(html, "aria-describedby=\"" + std::string(*id) + "\""), 1u);
        }
        // Every field a person types into has a hint.
        for (const std::size_t input : tagsNamed(html, "input")) {
            if (attribute(html, input, "type") == "checkbox") continue;
            EXPECT_TRUE(attribute(html, input, "autocomplete")) << html.substr(input, 60);
        }
    }
}

TEST_F(PageTemplatesTest, TemplatesInsertNothingUnescaped) {
    // Triple braces and & insert a value without escaping, a right angle bracket pulls in another
    // template, and = changes the delimiters, after which raw tags could be written in a form
    // these searches miss.
    for (const EmbeddedFile& file : embeddedTemplates()) {
        SCOPED_TRACE(file.path);
        EXPECT_EQ(file.bytes.find("{{{"), std::string_view::npos);
        EXPECT_EQ(file.bytes.find("{{&"), std::string_view::npos);
        EXPECT_EQ(file.bytes.find("{{>"), std::string_view::npos);
        EXPECT_EQ(file.bytes.find("{{="), std::string_view::npos);
    }
}

TEST_F(PageTemplatesTest, ConcurrentRendersGiveIdenticalPages) {
    const auto user = makeUser("Tom & <b>Jerry</b>");
    const std::string expectedDashboard = dashboard(user);
    PageData loginData;
    loginData.Error = "Napačno uporabniško ime ali geslo!";
    const std::string expectedLogin = renderPage(pages, "login.html", loginData);

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Locals are captured by reference, which holds because the threads are joined before the
        // locals go out of scope. Each of the 8 threads makes 400 renders, two pages in turn, and
        // counts differences in the atomic; the single expectation follows on the main thread.
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (dashboard(user) != expectedDashboard) ++mismatches;
                if (renderPage(pages, "login.html", loginData) != expectedLogin) ++mismatches;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(PageTemplatesTest, APageWithoutValuesIsItsFixedTextAndAValuedOneGoesIntoTheBuffer) {
    // Old content in the buffer must be cleared even when the page is not written into it.
    std::string out = "left over";
    const std::string_view home = renderPage(pages, "home.html", PageData{}, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(home.data(), renderPage(pages, "home.html", PageData{}, out).data());  // one text, not a copy
    EXPECT_TRUE(home.starts_with("<!DOCTYPE html>")) << home.substr(0, 40);

    PageData data;
    data.Error = "x";
    const std::string_view login = renderPage(pages, "login.html", data, out);
    // With a value in the page the returned view points into out, so it holds until out is changed
    // or destroyed.
    EXPECT_EQ(login.data(), out.data());
    EXPECT_NE(login.find("<div class=\"alert alert-error\" role=\"alert\">x</div>"), std::string_view::npos);
}

// --- The loader on fixture trees ---------------------------------------------------------

TEST_F(PageTemplatesTest, APageThatDoesNotParseFailsWithTheLibraryMessage) {
    const std::string_view broken[] = {
        "<p>{{#Error}}</p>",              // section never closed
        "<p>{{/Error}}</p>",              // section never opened
        "<p>{{#Error}}{{/Success}}</p>",  // closed under another name
        "<p>{{Error</p>",                 // tag never closed
    };
    for (const std::string_view text : broken) {
        SCOPED_TRACE(text);
        // One page that does not parse fails the whole load, although home.html beside it is well
        // formed.
        const EmbeddedFile files[] = {
            {"templates/broken.html", text},
            {"templates/home.html", "<p>{{Error}}</p>"},
        };
        const Result<PageTemplates> loaded = loadTemplates(FileTree{files, ""});
        // The same text goes to the library directly, and the loader has to pass its message on
        // unchanged, without a file name. The assertion that the text is invalid guards the
        // comparison: two empty messages would also be equal.
        const kainjow::mustache::mustache reference{std::string(text)};
        ASSERT_FALSE(reference.is_valid());
        EXPECT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), reference.error_message());
    }
}

TEST_F(PageTemplatesTest, NoMatchingFileFails) {
    // Near misses of the pattern: another directory, another extension, a subdirectory, which the
    // star does not cross, and a name lacking the slash.
    const EmbeddedFile others[] = {
        {"other/home.html", "x"},
        {"templates/notes.txt", "x"},
        {"templates/sub/home.html", "x"},
        {"templateshome.html", "x"},
    };
    const FileTree trees[] = {FileTree{{}, ""}, FileTree{others, ""}};
    for (const FileTree& tree : trees) {
        SCOPED_TRACE(tree.files.size());
        const Result<PageTemplates> loaded = loadTemplates(tree);
        EXPECT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), "template: pattern matches no files: `templates/*.html`");
    }
}

TEST_F(PageTemplatesTest, OnlyMatchingFilesAreLoadedAndFoundByFileName) {
    // notes.txt holds a tag that is not closed and would fail the load if it were parsed; the load
    // succeeds because the file is left out.
    const EmbeddedFile files[] = {
        {"templates/a.html", "A {{Error}}"},
        {"templates/b.html", "B {{#Success}}ok{{/Success}}"},
        {"templates/notes.txt", "{{#never parsed"},
    };
    const Result<PageTemplates> loaded = loadTemplates(FileTree{files, ""});
    ASSERT_TRUE(loaded) << loaded.error();
    PageData data;
    data.Error = "x";
    EXPECT_EQ(renderPage(*loaded, "a.html", data), "A x");
    // Success is not set, so its section vanishes and the fixed text in front of it remains.
    EXPECT_EQ(renderPage(*loaded, "b.html", data), "B ");
    EXPECT_EQ(renderPage(*loaded, "notes.txt", data), "");
    // Pages are known by file name alone; the full path finds nothing.
    EXPECT_EQ(renderPage(*loaded, "templates/a.html", data), "");
}

TEST_F(PageTemplatesTest, EachTemplateSetRendersItsOwnPages) {
    // A thread keeps its own copies per set: sets loaded one after another, or alive side by
    // side, each render their own pages.
    for (const std::string_view text : {"first", "second", "third"}) {
        const EmbeddedFile files[] = {{"templates/p.html", text}};
        // The set ends with each pass, so the next one may be created at the same address; a page
        // remembered for the earlier set must not be given out for it.
        const Result<PageTemplates> loaded = loadTemplates(FileTree{files, ""});
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(renderPage(*loaded, "p.html", PageData{}), text);
    }
    const EmbeddedFile one[] = {{"templates/p.html", "one"}};
    const EmbeddedFile two[] = {{"templates/p.html", "two"}};
    const Result<PageTemplates> a = loadTemplates(FileTree{one, ""});
    const Result<PageTemplates> b = loadTemplates(FileTree{two, ""});
    ASSERT_TRUE(a && b);
    // Alternating between two live sets makes each call after the first follow one for the other
    // set, so a page kept from the call before would show.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(renderPage(*a, "p.html", PageData{}), "one");
        EXPECT_EQ(renderPage(*b, "p.html", PageData{}), "two");
    }
}

}  // namespace
}  // namespace lumara
