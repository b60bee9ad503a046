// The Cookie header parser. It follows what browsers send and what common servers accept:
// pairs split at ';', the name an HTTP token, the value plain printable ASCII, optionally in
// one pair of double quotes. A pair that breaks the rules is skipped, never repaired.
#include "accounts/cookies.h"

#include "base/text.h"

namespace lumara {

namespace {

constexpr bool isCookieValueByte(unsigned char c) noexcept {
    return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// The value without its surrounding quotes, or nothing when it holds a byte a cookie value
// may not carry.
std::optional<std::string_view> cookieValue(std::string_view raw) noexcept {
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
    for (const char c : raw)
        if (!isCookieValueByte(static_cast<unsigned char>(c))) return std::nullopt;
    return raw;
}

}  // namespace

std::optional<std::string_view> nextCookie(std::string_view& cookieHeader, std::string_view name) {
    while (!cookieHeader.empty()) {
        const std::size_t semicolon = cookieHeader.find(';');
        const std::string_view part = trimOws(cookieHeader.substr(0, semicolon));
        cookieHeader = semicolon == std::string_view::npos ? std::string_view{} : cookieHeader.substr(semicolon + 1);

        const std::size_t equals = part.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view partName = trimOws(part.substr(0, equals));
        if (partName != name || !isToken(partName)) continue;
        if (auto value = cookieValue(part.substr(equals + 1))) return value;
    }
    return std::nullopt;
}

std::optional<std::string_view> findCookie(std::string_view cookieHeader, std::string_view name) {
    return nextCookie(cookieHeader, name);
}

std::optional<std::string_view> requestCookie(const Request& request, std::string_view name) {
    std::optional<std::string_view> first;
    anyRequestCookie(request, name, [&first](std::string_view value) {
        first = value;
        return true;
    });
    return first;
}

}  // namespace lumara
