/*
 * Looks up header fields by scanning them in order and comparing names without regard to ASCII
 * case, and splits a request target into path and query. The request's views go on pointing at the
 * caller's bytes, except that a path with escapes points into storage the caller supplies.
 */
#include "server/http_types.h"

#include "server/url.h"

namespace lumara {

namespace {
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view Request::header(std::string_view name) const noexcept {
    for (const auto& [fieldName, value] : headers)
        if (iequals(fieldName, name)) return value;
    return {};
}

bool setTarget(Request& request, std::string_view target, std::string& storage) {
    request.target = target;
    const std::size_t question = target.find('?');
    request.hasQuery = question != std::string_view::npos;
    // Only the first '?' splits: "/a?b?c" gives "/a" and "b?c". Without one, `question` is npos
    // and substr takes the whole target.
    request.rawPath = target.substr(0, question);
    request.query = request.hasQuery ? target.substr(question + 1) : std::string_view{};
    if (request.rawPath.find('%') == std::string_view::npos) {
        request.path = request.rawPath;
        return true;
    }
    // Decoded only after the split, so an escaped %3F stays part of the path instead of starting a
    // query.
    auto decoded = percentDecode(request.rawPath, false);
    if (!decoded) return false;
    storage = std::move(*decoded);
    request.path = storage;
    return true;
}

void Response::set(std::string_view name, std::string value) {
    std::erase_if(headers, [&](const auto& field) { return iequals(field.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
}

void Response::add(std::string_view name, std::string value) {
    headers.emplace_back(std::string(name), std::move(value));
}

std::string_view Response::header(std::string_view name) const noexcept {
    for (const auto& [fieldName, value] : headers)
        if (iequals(fieldName, name)) return value;
    return {};
}

}  // namespace lumara
