// A response's header fields in the order they are sent, and the names and values known when
// the program is compiled, which the fields keep as views without copying them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "base/text.h"

namespace lumara {

namespace detail {
// Not constexpr: a call to either in a compile-time constructor below stops compilation, and
// the compiler's message names it.
void fixedNameIsNoToken();
void fixedTextHoldsALineBreak();
}  // namespace detail

/// A field name known when the program is compiled (a literal, a constexpr view): it lives as
/// long as the process and is one or more token characters. The constructor runs only at
/// compile time, so both are checked by the compiler.
class FixedName {
public:
    template <std::size_t N>
    consteval FixedName(const char (&literal)[N]) : FixedName(std::string_view(literal, N - 1)) {}
    consteval FixedName(std::string_view name) : name_(name) {
        if (!isToken(name)) detail::fixedNameIsNoToken();
    }
    constexpr std::string_view view() const noexcept { return name_; }

private:
    std::string_view name_;
};

/// A field value known when the program is compiled (a literal, a constexpr view, an entry of a
/// constexpr table): it lives as long as the process and holds no CR or LF, both checked by the
/// compiler, as for FixedName. A runtime text cannot become one: it is added with `add`.
class FixedText {
public:
    template <std::size_t N>
    consteval FixedText(const char (&literal)[N]) : FixedText(std::string_view(literal, N - 1)) {}
    consteval FixedText(std::string_view text) : text_(text) {
        for (const char c : text)
            if (c == '\r' || c == '\n') detail::fixedTextHoldsALineBreak();
    }
    constexpr std::string_view view() const noexcept { return text_; }

private:
    std::string_view text_;
};

/// A response's header fields, sent in the order added. A field added with `addFixed` is kept
/// as views of its compile-time name and value; one added with `add` is copied into the fields'
/// own storage. Both the fields and that storage hold a typical answer inline, so building one
/// needs no heap.
class HeaderFields {
public:
    /// A field as (name, value), as iteration and indexing give it.
    using Field = std::pair<std::string_view, std::string_view>;

    /// Adds a field without copying its name and value.
    void addFixed(FixedName name, FixedText value);
    /// Adds a field, copying its name and value; others of the same name stay (Set-Cookie).
    void add(std::string_view name, std::string_view value);

    /// The first value of the named field (case-insensitive name), or empty.
    std::string_view find(std::string_view name) const noexcept;
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    Field operator[](std::size_t index) const noexcept { return view(entries_[index]); }
    /// Whether the field at `index` was added with `addFixed`: its name is a token and its value
    /// holds no line break, as the compiler checked.
    bool isFixed(std::size_t index) const noexcept { return entries_[index].name.fixed != nullptr; }

    class Iterator {
    public:
        using difference_type = std::ptrdiff_t;
        using value_type = Field;
        Iterator() = default;
        Iterator(const HeaderFields* fields, std::size_t index) : fields_(fields), index_(index) {}
        Field operator*() const noexcept { return (*fields_)[index_]; }
        Iterator& operator++() noexcept {
            ++index_;
            return *this;
        }
        Iterator operator++(int) noexcept {
            Iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const Iterator& other) const noexcept { return index_ == other.index_; }

    private:
        const HeaderFields* fields_ = nullptr;
        std::size_t index_ = 0;
    };
    Iterator begin() const noexcept { return {this, 0}; }
    Iterator end() const noexcept { return {this, entries_.size()}; }

private:
    // A text is a view of compile-time bytes (`fixed`), or a place in `storage_`: an offset
    // rather than a pointer, so that moving the fields moves nothing that points into them.
    struct Text {
        const char* fixed = nullptr;
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
    };
    struct Entry {
        Text name;
        Text value;
    };
    Text store(std::string_view text);
    std::string_view view(const Text& text) const noexcept {
        return text.fixed ? std::string_view(text.fixed, text.size)
                          : std::string_view(storage_.data() + text.offset, text.size);
    }
    Field view(const Entry& entry) const noexcept { return {view(entry.name), view(entry.value)}; }

    boost::container::small_vector<Entry, 10> entries_;
    boost::container::small_vector<char, 224> storage_;
};

}  // namespace lumara
