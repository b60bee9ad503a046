// The view layer on kainjow mustache: parses the embedded page templates, turns page data into
// the library's data and renders a page to a string, escaping every inserted value.
#include "pages/page_templates.h"

#include <kainjow/mustache.hpp>

#include <algorithm>
#include <utility>

namespace lumara {

namespace mustache = kainjow::mustache;

/// A page is kept as a row of pieces: runs of lines without tags, written as they are, and the
/// lines holding tags, rendered by the library. The library spends a step on every space and
/// line break it renders, so keeping the fixed lines away from it makes a page several times
/// cheaper; it renders each line on its own, so a cut between lines changes no byte.
struct PageTemplatesImpl {
    static constexpr std::size_t noPart = static_cast<std::size_t>(-1);
    struct Piece {
        std::string text;             ///< the lines themselves, when `part` is noPart
        std::size_t part = noPart;    ///< else the index of the parsed lines in `parts`
    };
    struct Page {
        std::string name;  ///< file name, such as "login.html"
        std::vector<Piece> pieces;
        bool hasTags = false;
        std::size_t sizeHint = 0;  ///< the length of its text: a rendered page is about as long
    };
    std::vector<Page> pages;
    std::vector<mustache::mustache> parts;  ///< the parsed pieces of every page
};

namespace {

constexpr std::string_view templatePattern = "templates/*.html";

/// Writes text for HTML text content: the five markup characters and '+' as numeric character
/// references (so a value can never open a tag, an attribute or an entity), NUL as U+FFFD.
/// htmlEscape (server/responses.h) writes the redirect bodies and directory listings and leaves
/// '+' and NUL alone; each gives the exact text its own answers carry, so the two stay apart on
/// purpose.
std::string escapeHtmlText(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        case '+': out += "&#43;"; break;
        case '\0': out += "\xEF\xBF\xBD"; break;
        default: out += c; break;
        }
    }
    return out;
}

struct Fragment {
    std::string_view text;
    bool hasTags = false;
};

/// Cuts a valid template into whole lines: runs of lines without tags, and runs holding tags,
/// where a section takes every line up to the one that closes it. A template that changes its
/// delimiters stays in one piece.
std::vector<Fragment> fragmentsOf(std::string_view text) {
    constexpr auto npos = std::string_view::npos;
    if (text.find("{{=") != npos) return {{text, true}};
    std::vector<Fragment> out;
    std::size_t done = 0;  // where the fragments cut so far end; always a line's start
    for (std::size_t open = text.find("{{"); open != npos; open = text.find("{{", done)) {
        const auto newline = text.rfind('\n', open);
        const std::size_t start = newline == npos ? done : std::max(done, newline + 1);
        std::size_t end = text.size();
        int depth = 0;
        for (std::size_t tag = open; tag != npos;) {
            const bool triple = text.compare(tag, 3, "{{{") == 0;
            const auto close = text.find(triple ? "}}}" : "}}", tag + 2);
            if (close == npos) break;
            const std::string_view inner = text.substr(tag + 2, close - tag - 2);
            const auto first = inner.find_first_not_of(" \t\r\n");
            if (!triple && first != npos) {
                if (inner[first] == '#' || inner[first] == '^') ++depth;
                if (inner[first] == '/') --depth;
            }
            const std::size_t after = close + (triple ? 3 : 2);
            tag = text.find("{{", after);
            if (depth > 0) continue;
            const auto lineEnd = text.find('\n', after);
            if (tag != npos && (lineEnd == npos || tag < lineEnd)) continue;
            end = lineEnd == npos ? text.size() : lineEnd + 1;
            break;
        }
        if (start > done) out.push_back({text.substr(done, start - done), false});
        out.push_back({text.substr(start, end - start), true});
        done = end;
    }
    if (done < text.size()) out.push_back({text.substr(done), false});
    return out;
}

/// Parses `text` into the pieces of one page, adding its parsed lines to `parts`. Falls back to
/// one parsed piece should a cut not parse on its own.
void addPieces(PageTemplatesImpl::Page& page, std::vector<mustache::mustache>& parts, const std::string& text) {
    const std::size_t firstPart = parts.size();
    for (const Fragment& fragment : fragmentsOf(text)) {
        if (!fragment.hasTags) {
            page.pieces.push_back({std::string(fragment.text), PageTemplatesImpl::noPart});
            continue;
        }
        mustache::mustache parsed{std::string(fragment.text)};
        if (!parsed.is_valid()) {
            parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(firstPart), parts.end());
            page.pieces.clear();
            break;
        }
        parsed.set_custom_escape(escapeHtmlText);
        page.pieces.push_back({{}, parts.size()});
        parts.push_back(std::move(parsed));
    }
    if (page.pieces.empty() && !text.empty()) {
        mustache::mustache whole{text};
        whole.set_custom_escape(escapeHtmlText);
        page.pieces.push_back({{}, parts.size()});
        parts.push_back(std::move(whole));
    }
    page.hasTags = parts.size() > firstPart;
    page.sizeHint = text.size();
}

std::string_view fileName(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

/// Page data in the library's terms. The library shows a section for any string, even an
/// empty one, so an empty text is left out rather than set.
mustache::data toMustacheData(const PageData& data) {
    using Type = mustache::data::type;
    mustache::data view{Type::object};
    if (!data.Error.empty()) view["Error"] = mustache::data{data.Error};
    if (!data.Success.empty()) view["Success"] = mustache::data{data.Success};
    if (data.User) {
        const User& user = *data.User;
        mustache::data record{Type::object};
        record["FullName"] = mustache::data{user.FullName};
        record["Username"] = mustache::data{user.Username};
        record["Email"] = mustache::data{user.Email};
        record["ID"] = mustache::data{std::to_string(user.ID)};
        view["User"] = std::move(record);
    }
    if (data.Accounts) {
        mustache::data list{Type::list};
        for (const AccountEntry& account : *data.Accounts) {
            mustache::data entry{Type::object};
            entry["Name"] = mustache::data{account.Name};
            entry["Number"] = mustache::data{account.Number};
            entry["Balance"] = mustache::data{account.Balance};
            list.push_back(entry);
        }
        view["Accounts"] = std::move(list);
    }
    return view;
}

/// This thread's own copies of one template set's parsed pieces. The library's render() writes
/// to the template object, so threads never share one; each copies a set once, on its first
/// render from that set.
struct ThreadCopies {
    std::weak_ptr<const PageTemplatesImpl> owner;
    const PageTemplatesImpl* address = nullptr;
    std::vector<mustache::mustache> parts;  ///< as owner->parts
};

std::vector<mustache::mustache>& partsOfThisThread(const std::shared_ptr<const PageTemplatesImpl>& impl) {
    thread_local std::vector<ThreadCopies> copies;
    // A live owner at the same address is the same set; an expired one may have left its
    // address to a new set, so it is dropped rather than matched.
    for (ThreadCopies& c : copies) {
        if (c.address == impl.get() && !c.owner.expired()) return c.parts;
    }
    std::erase_if(copies, [](const ThreadCopies& c) { return c.owner.expired(); });
    copies.push_back({impl, impl.get(), impl->parts});
    return copies.back().parts;
}

}  // namespace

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


LoadResult loadTemplates(const FileTree& tree) {
    const std::vector<std::string_view> paths = globFiles(tree, templatePattern);
    if (paths.empty()) {
        return {std::nullopt, "template: pattern matches no files: `" + std::string(templatePattern) + "`"};
    }
    auto impl = std::make_shared<PageTemplatesImpl>();
    impl->pages.reserve(paths.size());
    for (const std::string_view path : paths) {
        const std::string_view bytes = readFile(tree, path).value_or(std::string_view{});
        // Checked whole and as written, so that an error's position points into the file.
        const mustache::mustache asWritten{std::string(bytes)};
        if (!asWritten.is_valid()) return {std::nullopt, asWritten.error_message()};
        PageTemplatesImpl::Page page{std::string(fileName(path)), {}, false, 0};
        addPieces(page, impl->parts, withoutIndentation(bytes));
        impl->pages.push_back(std::move(page));
    }
    return {PageTemplates{std::move(impl)}, {}};
}

std::string renderPage(const PageTemplates& templates, std::string_view name, const PageData& data) {
    if (!templates.impl) return {};
    const auto& pages = templates.impl->pages;
    const auto found = std::find_if(pages.begin(), pages.end(), [name](const auto& p) { return p.name == name; });
    if (found == pages.end()) return {};

    std::string out;
    out.reserve(found->sizeHint + 256);
    if (!found->hasTags) {
        for (const auto& piece : found->pieces) out += piece.text;
        return out;
    }
    std::vector<mustache::mustache>& parts = partsOfThisThread(templates.impl);
    const mustache::data view = toMustacheData(data);
    const mustache::mustache::render_handler write = [&out](const std::string& text) { out += text; };
    for (const auto& piece : found->pieces) {
        if (piece.part == PageTemplatesImpl::noPart) {
            out += piece.text;
        } else {
            parts[piece.part].render(view, write);
        }
    }
    return out;
}

}  // namespace lumara
