// The view layer: the four page templates compiled into the executable, parsed once at start
// and rendered with page data. Every inserted value is escaped for HTML text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/user_store.h"
#include "base/result.h"
#include "server/files/embedded_fs.h"

namespace lumara {

struct AccountEntry {
    std::string Name;
    std::string Number;
    std::string Balance;
};

/// The values a handler hands to a page. Empty text counts as absent.
struct PageData {
    std::string Error;
    std::string Success;
    std::shared_ptr<const lumara::User> User;  // qualified: the field takes the type's name
    const std::vector<AccountEntry>* Accounts = nullptr;
};

struct PageTemplatesImpl;

/// The parsed template set, found by file name ("login.html"). Read-only once loaded and safe
/// to render from many threads at once.
struct PageTemplates {
    std::shared_ptr<const PageTemplatesImpl> impl;
};

/// Parses every file matching "templates/*.html" of `tree`. Fails when a page does not parse
/// or no file matches.
Result<PageTemplates> loadTemplates(const FileTree& tree);

/// A page's text without the spaces and tabs that start its lines, and without blank lines, as
/// pages are kept: indentation costs render steps and bytes on the wire and changes nothing on
/// the page (the line breaks stay, and the pages hold no preformatted text).
std::string withoutIndentation(std::string_view text);

/// Renders the page named `name` with `data`. With no page data, or when the page shows none
/// of it, the result may be the page's fixed text, a view that lives as long as the template
/// set; otherwise the page is written into `out` (cleared first, its capacity reused) and the
/// view is of `out`. Empty for an unknown name.
std::string_view renderPage(const PageTemplates& templates, std::string_view name, const PageData& data,
                            std::string& out);

/// The same, as a string of its own.
std::string renderPage(const PageTemplates& templates, std::string_view name, const PageData& data);

/// The page as the template library renders it whole with `data`, every value through
/// escapeHTMLText: the text renderPage gives, by the library's slower road.
std::string renderWholePage(const PageTemplates& templates, std::string_view name, const PageData& data);

/// Writes text for HTML text content: the five markup characters and '+' as character
/// references, so that a value can never open a tag, an attribute or an entity; NUL as U+FFFD.
/// The view layer's escaping of every inserted value.
std::string escapeHTMLText(const std::string& text);

/// Appends `text` to `out`, written as escapeHTMLText writes it.
void appendHTMLText(std::string& out, std::string_view text);

}  // namespace lumara
