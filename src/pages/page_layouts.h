// The layout cache that keeps the pages with values fast. The library's render walks the whole
// page and builds its data anew for every request, which costs far more than the page's bytes.
// So each page is rendered by the library once per shape of its data (which texts are set,
// whether there is a user, how many accounts), with numbered markers in place of the values; a
// request then copies that layout and writes its own values, escaped, where the markers stood.
// Whether a section shows depends on the shape alone, never on a value's characters, so this is
// byte for byte the library's rendering with the real values.
//
// Measured with bench/render_bench.cpp (Release build, pinned to one CPU, 7 repetitions): the
// dashboard with a user and two accounts takes 0.36-0.37 µs from its layout (BM_RenderDashboard)
// against 12.8-13.6 µs rendered whole by the library (BM_RenderDashboardWhole, renderWholePage),
// some 35 times less.
//
// The tests that hold the layouts to the library's plain render are in
// tests/pages/page_layouts_test.cpp: PageLayoutsTest.PagesRenderAsTheLibraryRendersThemWhole
// (small pages of every kind of tag, and the four pages, against the library's rendering of the
// whole template) and PageLayoutsTest.RenderingEqualsTheLibrarysWholePageRenderWithTheEscapeHook
// (values holding markup, NUL and the marker bytes, in every shape, from fresh and from made
// layouts, against the library with the escaping hook and against renderWholePage).
#pragma once

#include <kainjow/mustache.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pages/page_templates.h"

namespace lumara {

// ---- Values by slot -------------------------------------------------------------------

/// The values a page can show, each one numbered: a marker carries the number.
enum PageSlot : std::size_t {
    kErrorSlot,
    kSuccessSlot,
    kFullNameSlot,
    kUsernameSlot,
    kEmailSlot,
    kIDSlot,
    kFirstAccountSlot
};
inline constexpr std::size_t kAccountFields = 3;  // Name, Number, Balance
/// Longer lists are rendered by the library directly.
inline constexpr std::size_t kMaxLaidOutAccounts = 8;
inline constexpr std::size_t kPageSlots = kFirstAccountSlot + kAccountFields * kMaxLaidOutAccounts;

using SlotValues = std::array<std::string_view, kPageSlots>;

/// The values of `data` by slot, of the accounts the first kMaxLaidOutAccounts; `id` holds the
/// digits of the user's identifier.
SlotValues valuesOf(const PageData& data, std::string& id);

/// Page data in the library's terms, with `valueOf(slot)` for each value (the accounts' slots
/// go on past kPageSlots for a longer list). The library shows a section for any string, even an
/// empty one, so an empty message is left out rather than set.
template <typename ValueOf>
kainjow::mustache::data libraryData(const PageData& data, ValueOf&& valueOf) {
    namespace mustache = kainjow::mustache;
    using Type = mustache::data::type;
    mustache::data view{Type::object};
    if (!data.Error.empty()) view["Error"] = mustache::data{valueOf(kErrorSlot)};
    if (!data.Success.empty()) view["Success"] = mustache::data{valueOf(kSuccessSlot)};
    if (data.User) {
        mustache::data record{Type::object};
        record["FullName"] = mustache::data{valueOf(kFullNameSlot)};
        record["Username"] = mustache::data{valueOf(kUsernameSlot)};
        record["Email"] = mustache::data{valueOf(kEmailSlot)};
        record["ID"] = mustache::data{valueOf(kIDSlot)};
        view["User"] = std::move(record);
    }
    if (data.Accounts) {
        mustache::data list{Type::list};
        for (std::size_t i = 0; i < data.Accounts->size(); ++i) {
            mustache::data entry{Type::object};
            entry["Name"] = mustache::data{valueOf(kFirstAccountSlot + kAccountFields * i)};
            entry["Number"] = mustache::data{valueOf(kFirstAccountSlot + kAccountFields * i + 1)};
            entry["Balance"] = mustache::data{valueOf(kFirstAccountSlot + kAccountFields * i + 2)};
            list.push_back(entry);
        }
        view["Accounts"] = std::move(list);
    }
    return view;
}

// ---- Layouts --------------------------------------------------------------------------

/// What decides which parts of a page show: which texts are set, whether there is a user, and
/// the length of the account list (`kNoList` for none).
struct PageShape {
    static constexpr std::size_t kNoList = static_cast<std::size_t>(-1);
    bool error = false;
    bool success = false;
    bool user = false;
    std::size_t accounts = kNoList;
    bool operator==(const PageShape&) const = default;
};

/// A page rendered for one shape: its fixed bytes, and the places where values go.
struct PageLayout {
    struct Place {
        std::size_t at = 0;  ///< offset in `text`
        std::size_t slot = 0;
        bool escaped = true;
    };
    std::size_t page = 0;
    PageShape shape;
    std::string text;
    std::vector<Place> places;
};

/// Whether a page's text can be laid out: it holds no byte that starts a marker.
bool canBeLaidOut(std::string_view pageText);

/// The layout of page number `index` for the shape of `data`, from `layouts` or made there on
/// first use by rendering `page` (the caller's own copy of the page, whose text can be laid
/// out). Null when `data` lists more accounts than a layout takes, or when the rendering does not
/// split into a layout (a page cannot make a malformed marker, but then the library renders the
/// page directly).
const PageLayout* layoutFor(std::vector<PageLayout>& layouts, kainjow::mustache::mustache& page, std::size_t index,
                            const PageData& data);

/// Appends the page of `layout` with the values of `data`, escaped where the page escapes them.
void fillLayout(const PageLayout& layout, const PageData& data, std::string& out);

}  // namespace lumara
