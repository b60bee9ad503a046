// The view layer on kainjow mustache: parses each embedded page whole, and renders it with
// page data, escaping every inserted value. A page with values is written from its layout
// (page_layouts.h) where it has one, and rendered whole by the library otherwise.
#include "pages/page_templates.h"

#include <kainjow/mustache.hpp>

#include <algorithm>
#include <string>
#include <utility>

#include "pages/page_layouts.h"

namespace lumara {

namespace mustache = kainjow::mustache;

struct PageTemplatesImpl {
    struct Page {
        std::string name;          ///< file name, such as "login.html"
        mustache::mustache whole;  ///< the page as kept, parsed whole
        std::string withoutData;   ///< the page rendered with no page data
        bool fillable = false;     ///< can be laid out (canBeLaidOut)
    };
    std::vector<Page> pages;
};

namespace {

constexpr std::string_view kTemplatePattern = "templates/*.html";

// ---- Per-thread state -----------------------------------------------------------------

/// This thread's own copies of one template set's parsed pages, and the layouts it made from
/// them. The library's render() writes to the template object, so threads never share one;
/// each copies a set once, on its first render from that set.
struct ThreadCopies {
    std::weak_ptr<const PageTemplatesImpl> owner;
    const PageTemplatesImpl* address = nullptr;
    std::vector<mustache::mustache> pages;  ///< as owner->pages[i].whole
    std::vector<PageLayout> layouts;
};

ThreadCopies& copiesOfThisThread(const std::shared_ptr<const PageTemplatesImpl>& impl) {
    thread_local std::vector<ThreadCopies> copies;
    // A live owner at the same address is the same set; an expired one may have left its
    // address to a new set, so it is dropped rather than matched.
    for (ThreadCopies& c : copies) {
        if (c.address == impl.get() && !c.owner.expired()) return c;
    }
    std::erase_if(copies, [](const ThreadCopies& c) { return c.owner.expired(); });
    ThreadCopies made{impl, impl.get(), {}, {}};
    made.pages.reserve(impl->pages.size());
    for (const auto& page : impl->pages) made.pages.push_back(page.whole);
    copies.push_back(std::move(made));
    return copies.back();
}

void renderWhole(mustache::mustache& page, const PageData& data, std::string& out) {
    std::string id;  // an identifier's digits fit the string's own buffer
    const auto values = valuesOf(data, id);
    const auto valueOf = [&](std::size_t slot) {
        if (slot < kPageSlots) return std::string(values[slot]);
        // Accounts past the laid-out ones.
        const std::size_t index = (slot - kFirstAccountSlot) / kAccountFields;
        const AccountEntry& account = (*data.Accounts)[index];
        switch ((slot - kFirstAccountSlot) % kAccountFields) {
            case 0: return account.Name;
            case 1: return account.Number;
            default: return account.Balance;
        }
    };
    page.render(libraryData(data, valueOf), [&out](const std::string& text) { out += text; });
}

std::string_view fileName(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::size_t pageIndex(const PageTemplatesImpl& impl, std::string_view name) {
    const auto found =
        std::find_if(impl.pages.begin(), impl.pages.end(), [name](const auto& p) { return p.name == name; });
    return static_cast<std::size_t>(found - impl.pages.begin());
}

bool isEmpty(const PageData& data) {
    return data.Error.empty() && data.Success.empty() && !data.User && !data.Accounts;
}

}  // namespace

void appendHTMLText(std::string& out, std::string_view text) {
    const auto isSpecial = [](char c) {
        return c == '&' || c == '<' || c == '>' || c == '"' || c == '\'' || c == '+' || c == '\0';
    };
    for (;;) {
        const auto special = std::find_if(text.begin(), text.end(), isSpecial);
        out.append(text.begin(), special);  // the run of bytes that stay as they are
        if (special == text.end()) return;
        switch (*special) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            case '+': out += "&#43;"; break;
            default: out += "\xEF\xBF\xBD"; break;  // NUL
        }
        text.remove_prefix(static_cast<std::size_t>(special - text.begin()) + 1);
    }
}

std::string escapeHTMLText(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    appendHTMLText(out, text);
    return out;
}

std::string withoutIndentation(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto lineEnd = text.find('\n');
        const std::string_view line = text.substr(0, lineEnd);
        text = lineEnd == std::string_view::npos ? std::string_view{} : text.substr(lineEnd + 1);
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos || line.substr(start) == "\r") continue;
        out.append(line.substr(start));
        if (lineEnd != std::string_view::npos) out += '\n';
    }
    return out;
}

Result<PageTemplates> loadTemplates(const FileTree& tree) {
    const std::vector<std::string_view> paths = globFiles(tree, kTemplatePattern);
    if (paths.empty()) {
        return Failure{"template: pattern matches no files: `" + std::string(kTemplatePattern) + "`"};
    }
    auto impl = std::make_shared<PageTemplatesImpl>();
    impl->pages.reserve(paths.size());
    for (const std::string_view path : paths) {
        const std::string_view bytes = readFile(tree, path).value_or(std::string_view{});
        // Checked whole and as written, so that an error's position points into the file.
        const mustache::mustache asWritten{std::string(bytes)};
        if (!asWritten.is_valid()) return Failure{asWritten.error_message()};
        const std::string kept = withoutIndentation(bytes);
        PageTemplatesImpl::Page page{std::string(fileName(path)), mustache::mustache{kept}, {}, false};
        page.whole.set_custom_escape(escapeHTMLText);
        mustache::mustache scratch = page.whole;  // rendering writes to the template object
        renderWhole(scratch, PageData{}, page.withoutData);
        page.fillable = canBeLaidOut(kept);
        impl->pages.push_back(std::move(page));
    }
    return PageTemplates{std::move(impl)};
}

std::string_view renderPage(const PageTemplates& templates, std::string_view name, const PageData& data,
                            std::string& out) {
    out.clear();
    if (!templates.impl) return {};
    const PageTemplatesImpl& impl = *templates.impl;
    const std::size_t index = pageIndex(impl, name);
    if (index == impl.pages.size()) return {};
    if (isEmpty(data)) return impl.pages[index].withoutData;

    ThreadCopies& copies = copiesOfThisThread(templates.impl);
    const PageLayout* layout =
        impl.pages[index].fillable ? layoutFor(copies.layouts, copies.pages[index], index, data) : nullptr;
    if (layout) {
        fillLayout(*layout, data, out);
    } else {
        renderWhole(copies.pages[index], data, out);
    }
    return out;
}

std::string renderPage(const PageTemplates& templates, std::string_view name, const PageData& data) {
    std::string out;
    return std::string(renderPage(templates, name, data, out));
}

std::string renderWholePage(const PageTemplates& templates, std::string_view name, const PageData& data) {
    std::string out;
    if (!templates.impl) return out;
    const std::size_t index = pageIndex(*templates.impl, name);
    if (index == templates.impl->pages.size()) return out;
    renderWhole(copiesOfThisThread(templates.impl).pages[index], data, out);
    return out;
}

}  // namespace lumara
