// A response's header fields: fixed ones as views, copied ones in the fields' own storage.
#include "server/http/header_fields.h"

namespace lumara {

// Keeps the pointers themselves and copies no bytes. The offsets stay 0 because `view` ignores
// them when `fixed` is set.
void HeaderFields::addFixed(FixedName name, FixedText value) {
    const std::string_view nameText = name.view();
    const std::string_view valueText = value.view();
    entries_.push_back({{nameText.data(), 0, static_cast<std::uint32_t>(nameText.size())},
                        {valueText.data(), 0, static_cast<std::uint32_t>(valueText.size())}});
}

void HeaderFields::add(std::string_view name, std::string_view value) {
    const Text storedName = store(name);
    entries_.push_back({storedName, store(value)});
}

HeaderFields::Text HeaderFields::store(std::string_view text) {
    // The offset is taken before the bytes are appended, so it marks where this text begins.
    const auto offset = static_cast<std::uint32_t>(storage_.size());
    storage_.insert(storage_.end(), text.begin(), text.end());
    // The null pointer marks the text as lying in `storage_`, and makes `isFixed` false for its
    // field.
    return {nullptr, offset, static_cast<std::uint32_t>(text.size())};
}

std::string_view HeaderFields::find(std::string_view name) const noexcept {
    // A copied value comes back as a view into `storage_`, which a later `add` may reallocate.
    for (const Entry& entry : entries_)
        if (iequals(view(entry.name), name)) return view(entry.value);
    return {};
}

}  // namespace lumara
