// The view layer on kainjow mustache: parses each embedded page whole, and renders it with
// page data, escaping every inserted value.
//
// The library's render walks the whole page and builds its data anew for every request, which
// costs far more than the page's bytes. So each page is rendered by the library once per shape
// of its data (which texts are set, how many accounts), with numbered markers in place of the
// values; a request then copies that layout and writes its own values, escaped, where the
// markers stood. Whether a section shows depends on the shape alone, never on a value's
// characters, so this is byte for byte the library's rendering with the real values.
#include "pages/page_templates.h"

#include <kainjow/mustache.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "text.h"

namespace lumara {

namespace mustache = kainjow::mustache;

struct PageTemplatesImpl {
    struct Page {
        std::string name;          ///< file name, such as "login.html"
        mustache::mustache whole;  ///< the page as kept, parsed whole
        std::string withoutData;   ///< the page rendered with no page data
        bool fillable = false;     ///< holds no byte that starts a marker (see Layout)
    };
    std::vector<Page> pages;
};

namespace {

constexpr std::string_view kTemplatePattern = "templates/*.html";

// ---- Values and shapes ----------------------------------------------------------------

/// The values a page can show, each one numbered: a marker carries the number.
enum Slot : std::size_t { kError, kSuccess, kFullName, kUsername, kEmail, kID, kFirstAccount };
constexpr std::size_t kAccountFields = 3;  // Name, Number, Balance
/// Longer lists are rendered by the library directly.
constexpr std::size_t kMaxLaidOutAccounts = 8;
constexpr std::size_t kSlots = kFirstAccount + kAccountFields * kMaxLaidOutAccounts;

/// What decides which parts of a page show: which texts are set, whether there is a user, and
/// the length of the account list (`kNoList` for none).
struct Shape {
    static constexpr std::size_t kNoList = static_cast<std::size_t>(-1);
    bool error = false;
    bool success = false;
    bool user = false;
    std::size_t accounts = kNoList;
    bool operator==(const Shape&) const = default;
};

Shape shapeOf(const PageData& data) {
    return {!data.Error.empty(), !data.Success.empty(), data.User != nullptr,
            data.Accounts ? data.Accounts->size() : Shape::kNoList};
}

/// The values of `data` by slot; `id` holds the digits of the user's identifier.
std::array<std::string_view, kSlots> valuesOf(const PageData& data, std::string& id) {
    std::array<std::string_view, kSlots> values{};
    values[kError] = data.Error;
    values[kSuccess] = data.Success;
    if (data.User) {
        values[kFullName] = data.User->FullName;
        values[kUsername] = data.User->Username;
        values[kEmail] = data.User->Email;
        id.clear();
        appendDecimal(id, data.User->ID);
        values[kID] = id;
    }
    if (data.Accounts) {
        for (std::size_t i = 0; i < data.Accounts->size() && i < kMaxLaidOutAccounts; ++i) {
            const AccountEntry& account = (*data.Accounts)[i];
            values[kFirstAccount + kAccountFields * i] = account.Name;
            values[kFirstAccount + kAccountFields * i + 1] = account.Number;
            values[kFirstAccount + kAccountFields * i + 2] = account.Balance;
        }
    }
    return values;
}

// ---- Escaping -------------------------------------------------------------------------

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

// ---- Markers --------------------------------------------------------------------------

// A marker is a start byte, the slot's decimal number and kMarkerEnd. A value inserted as it
// is keeps kRawStart; one the library escapes passes through markerEscape, which turns the
// start into kEscapedStart, so the layout knows which of the two a place asks for. A page
// that holds either start byte itself is rendered by the library directly.
constexpr char kRawStart = '\x01';
constexpr char kEscapedStart = '\x03';
constexpr char kMarkerEnd = '\x02';
constexpr char kMarkerStartBytes[] = {kRawStart, kEscapedStart};
constexpr std::string_view kMarkerStarts(kMarkerStartBytes, sizeof kMarkerStartBytes);

std::string marker(std::size_t slot) {
    std::string text(1, kRawStart);
    text += std::to_string(slot);
    text += kMarkerEnd;
    return text;
}

std::string markerEscape(const std::string& text) {
    if (!text.empty() && text.front() == kRawStart) {
        std::string escaped = text;
        escaped.front() = kEscapedStart;
        return escaped;
    }
    return escapeHTMLText(text);
}

/// Page data in the library's terms, with `valueOf(slot)` for each value. The library shows a
/// section for any string, even an empty one, so an empty message is left out rather than set.
template <typename ValueOf>
mustache::data libraryData(const PageData& data, ValueOf&& valueOf) {
    using Type = mustache::data::type;
    mustache::data view{Type::object};
    if (!data.Error.empty()) view["Error"] = mustache::data{valueOf(kError)};
    if (!data.Success.empty()) view["Success"] = mustache::data{valueOf(kSuccess)};
    if (data.User) {
        mustache::data record{Type::object};
        record["FullName"] = mustache::data{valueOf(kFullName)};
        record["Username"] = mustache::data{valueOf(kUsername)};
        record["Email"] = mustache::data{valueOf(kEmail)};
        record["ID"] = mustache::data{valueOf(kID)};
        view["User"] = std::move(record);
    }
    if (data.Accounts) {
        mustache::data list{Type::list};
        for (std::size_t i = 0; i < data.Accounts->size(); ++i) {
            mustache::data entry{Type::object};
            entry["Name"] = mustache::data{valueOf(kFirstAccount + kAccountFields * i)};
            entry["Number"] = mustache::data{valueOf(kFirstAccount + kAccountFields * i + 1)};
            entry["Balance"] = mustache::data{valueOf(kFirstAccount + kAccountFields * i + 2)};
            list.push_back(entry);
        }
        view["Accounts"] = std::move(list);
    }
    return view;
}

/// A page rendered for one shape: its fixed bytes, and the places where values go.
struct Layout {
    struct Place {
        std::size_t at = 0;  ///< offset in `text`
        std::size_t slot = 0;
        bool escaped = true;
    };
    std::size_t page = 0;
    Shape shape;
    std::string text;
    std::vector<Place> places;
};

/// Splits a rendering with markers into a layout. False if a marker is malformed (a page
/// cannot make one, but then the library renders the page directly).
bool readMarkers(std::string_view rendered, Layout& layout) {
    layout.text.reserve(rendered.size());
    for (std::size_t i = 0; i < rendered.size();) {
        const char c = rendered[i];
        if (c != kRawStart && c != kEscapedStart) {
            layout.text += c;
            ++i;
            continue;
        }
        const std::size_t end = rendered.find(kMarkerEnd, i);
        if (end == std::string_view::npos) return false;
        std::size_t slot = 0;
        const auto [ptr, ec] = std::from_chars(rendered.data() + i + 1, rendered.data() + end, slot);
        if (ec != std::errc{} || ptr != rendered.data() + end || slot >= kSlots) return false;
        layout.places.push_back({layout.text.size(), slot, c == kEscapedStart});
        i = end + 1;
    }
    return true;
}

void fill(const Layout& layout, const std::array<std::string_view, kSlots>& values, std::string& out) {
    std::size_t done = 0;
    for (const Layout::Place& place : layout.places) {
        out.append(layout.text, done, place.at - done);
        done = place.at;
        if (place.escaped) appendHTMLText(out, values[place.slot]);
        else out.append(values[place.slot]);
    }
    out.append(layout.text, done);
}

// ---- Per-thread state -----------------------------------------------------------------

/// This thread's own copies of one template set's parsed pages, and the layouts it made from
/// them. The library's render() writes to the template object, so threads never share one;
/// each copies a set once, on its first render from that set.
struct ThreadCopies {
    std::weak_ptr<const PageTemplatesImpl> owner;
    const PageTemplatesImpl* address = nullptr;
    std::vector<mustache::mustache> pages;  ///< as owner->pages[i].whole
    std::vector<Layout> layouts;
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
        if (slot < kSlots) return std::string(values[slot]);
        // Accounts past the laid-out ones.
        const std::size_t index = (slot - kFirstAccount) / kAccountFields;
        const AccountEntry& account = (*data.Accounts)[index];
        switch ((slot - kFirstAccount) % kAccountFields) {
            case 0: return account.Name;
            case 1: return account.Number;
            default: return account.Balance;
        }
    };
    page.render(libraryData(data, valueOf), [&out](const std::string& text) { out += text; });
}

/// This thread's layout of page `index` for `shape`, made on first use; null when the page
/// cannot be laid out.
const Layout* layoutFor(ThreadCopies& copies, const PageTemplatesImpl& impl, std::size_t index, const PageData& data) {
    const Shape shape = shapeOf(data);
    if (!impl.pages[index].fillable || (data.Accounts && data.Accounts->size() > kMaxLaidOutAccounts)) return nullptr;
    for (const Layout& layout : copies.layouts)
        if (layout.page == index && layout.shape == shape) return &layout;

    mustache::mustache& page = copies.pages[index];
    std::string rendered;
    page.set_custom_escape(markerEscape);
    page.render(libraryData(data, marker), [&rendered](const std::string& text) { rendered += text; });
    page.set_custom_escape(escapeHTMLText);
    Layout layout{index, shape, {}, {}};
    if (!readMarkers(rendered, layout)) return nullptr;
    copies.layouts.push_back(std::move(layout));
    return &copies.layouts.back();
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
        page.fillable = kept.find_first_of(kMarkerStarts) == std::string::npos;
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
    if (const Layout* layout = layoutFor(copies, impl, index, data)) {
        out.reserve(layout->text.size() + 512);
        std::string id;  // an identifier's digits fit the string's own buffer
        fill(*layout, valuesOf(data, id), out);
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
