// Layouts of the pages: the library renders a page with markers for its values, the markers are
// read out into places, and a request's values are written into those places.
#include "pages/page_layouts.h"

#include <charconv>
#include <system_error>

#include "base/text.h"

namespace lumara {

namespace mustache = kainjow::mustache;

namespace {

PageShape shapeOf(const PageData& data) {
    return {!data.Error.empty(), !data.Success.empty(), data.User != nullptr,
            data.Accounts ? data.Accounts->size() : PageShape::kNoList};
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

/// Splits a rendering with markers into a layout. False if a marker is malformed.
bool readMarkers(std::string_view rendered, PageLayout& layout) {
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
        if (ec != std::errc{} || ptr != rendered.data() + end || slot >= kPageSlots) return false;
        layout.places.push_back({layout.text.size(), slot, c == kEscapedStart});
        i = end + 1;
    }
    return true;
}

}  // namespace

SlotValues valuesOf(const PageData& data, std::string& id) {
    SlotValues values{};
    values[kErrorSlot] = data.Error;
    values[kSuccessSlot] = data.Success;
    if (data.User) {
        values[kFullNameSlot] = data.User->FullName;
        values[kUsernameSlot] = data.User->Username;
        values[kEmailSlot] = data.User->Email;
        id.clear();
        appendDecimal(id, data.User->ID);
        values[kIDSlot] = id;
    }
    if (data.Accounts) {
        for (std::size_t i = 0; i < data.Accounts->size() && i < kMaxLaidOutAccounts; ++i) {
            const AccountEntry& account = (*data.Accounts)[i];
            values[kFirstAccountSlot + kAccountFields * i] = account.Name;
            values[kFirstAccountSlot + kAccountFields * i + 1] = account.Number;
            values[kFirstAccountSlot + kAccountFields * i + 2] = account.Balance;
        }
    }
    return values;
}

bool canBeLaidOut(std::string_view pageText) { return pageText.find_first_of(kMarkerStarts) == std::string_view::npos; }

const PageLayout* layoutFor(std::vector<PageLayout>& layouts, mustache::mustache& page, std::size_t index,
                            const PageData& data) {
    const PageShape shape = shapeOf(data);
    if (data.Accounts && data.Accounts->size() > kMaxLaidOutAccounts) return nullptr;
    for (const PageLayout& layout : layouts)
        if (layout.page == index && layout.shape == shape) return &layout;

    std::string rendered;
    page.set_custom_escape(markerEscape);
    page.render(libraryData(data, marker), [&rendered](const std::string& text) { rendered += text; });
    page.set_custom_escape(escapeHTMLText);
    PageLayout layout{index, shape, {}, {}};
    if (!readMarkers(rendered, layout)) return nullptr;
    layouts.push_back(std::move(layout));
    return &layouts.back();
}

void fillLayout(const PageLayout& layout, const PageData& data, std::string& out) {
    std::string id;  // an identifier's digits fit the string's own buffer
    const SlotValues values = valuesOf(data, id);
    out.reserve(out.size() + layout.text.size() + 512);
    std::size_t done = 0;
    for (const PageLayout::Place& place : layout.places) {
        out.append(layout.text, done, place.at - done);
        done = place.at;
        if (place.escaped) appendHTMLText(out, values[place.slot]);
        else out.append(values[place.slot]);
    }
    out.append(layout.text, done);
}

}  // namespace lumara
