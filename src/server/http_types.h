// The request and response that routing, static files and pages see. They carry no transport
// types, so everything above the socket layer is testable without sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace lumara {

/// The reason phrase of `status` ("Not Found"), or empty for a code without one here.
std::string_view reasonPhrase(int status) noexcept;

/// A request. The views point into buffers owned by whoever built the request (the server's
/// connection, or a test) and stay valid until its response has been sent.
struct Request {
    std::string_view method;   ///< "GET", "POST", ... exactly as received (case-sensitive)
    std::string_view rawPath;  ///< the target up to its first '?', exactly as received
    std::string_view path;     ///< `rawPath` with its percent-escapes resolved
    std::string_view query;    ///< what follows the first '?', without it; empty when none
    std::vector<std::pair<std::string_view, std::string_view>> headers;  ///< in arrival order
    std::string_view body;
    /// The connection's peer is a loopback address: a reverse proxy on this machine, whose
    /// forwarding headers (the browser's host and scheme) may be believed. Set by the
    /// connection; false for a request built without one.
    bool fromLoopback = false;

    /// The first value of the named header (case-insensitive name), or empty.
    std::string_view header(std::string_view name) const noexcept;
};

/// Splits `target` into `rawPath` and `query`, and sets `path` to the decoded path. When the
/// path holds escapes, the decoded text goes into `storage`, which must outlive the request.
/// Returns false for a malformed escape (the request is then answered with 400).
[[nodiscard]] bool setTarget(Request& request, std::string_view target, std::string& storage);

/// A response's header fields, sent in the order added. A field added with `addFixed` is kept
/// as views of text that lives as long as the process (literals, constant tables); one added
/// with `add` is copied into the fields' own storage. Both the fields and that storage hold a
/// typical answer inline, so building one needs no heap.
class HeaderFields {
public:
    /// A field as (name, value), as iteration and indexing give it.
    using Field = std::pair<std::string_view, std::string_view>;

    /// Adds a field whose name and value must live as long as the process.
    void addFixed(std::string_view name, std::string_view value);
    /// Adds a field, copying its name and value; others of the same name stay (Set-Cookie).
    void add(std::string_view name, std::string_view value);

    /// The first value of the named field (case-insensitive name), or empty.
    std::string_view find(std::string_view name) const noexcept;
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    Field operator[](std::size_t index) const noexcept { return view(entries_[index]); }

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
    // A text is a view of process-lifetime bytes (`fixed`), or a place in `storage_`: an offset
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

struct Response {
    int status = 200;
    HeaderFields headers;
    /// Rendered or built bytes. Taken from this thread's body buffers (`takeBodyBuffer`), and
    /// given back by the server once the answer is written (`recycleBody`).
    std::string body;
    /// Bytes that outlive the answer (an embedded file, a page without values); sent when
    /// `body` is empty.
    std::string_view fixedBody;

    /// Adds a field, copying name and value, keeping any others of the same name (Set-Cookie).
    void add(std::string_view name, std::string_view value) { headers.add(name, value); }
    /// Adds a field whose name and value live as long as the process, without copying them.
    void addFixed(std::string_view name, std::string_view value) { headers.addFixed(name, value); }
    /// The first value of the named field, or empty.
    std::string_view header(std::string_view name) const noexcept { return headers.find(name); }
    std::string_view bodyBytes() const noexcept { return body.empty() ? fixedBody : body; }
};

/// An empty string with the capacity of a body this thread wrote before, when one is free: a
/// rendered page reuses the memory of earlier answers instead of asking the heap for it.
std::string takeBodyBuffer();

/// Gives a body back to this thread's free buffers once its bytes are written (or will never
/// be). Each connection hands back its own answer's body, so no buffer is reused while a
/// suspended write still reads it. The list is short and drops very large buffers, so what it
/// keeps stays small.
void recycleBody(std::string&& body) noexcept;

}  // namespace lumara
