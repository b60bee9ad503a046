// Percent-decoding of paths, queries and form bodies, the escapes of query values, and the
// cleaning of paths.
#include "server/http/url.h"

#include <algorithm>
#include <utility>

namespace lumara {

namespace {

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A byte that a query value can carry as itself: printable ASCII other than the bytes that
// split pairs ('&', ';'), start the fragment ('#'), or change in decoding ('%', '+').
bool plainInQueryValue(unsigned char c) noexcept {
    return c > ' ' && c < 0x7f && std::string_view("%&+#;").find(static_cast<char>(c)) == std::string_view::npos;
}

// Decodes into `out` (cleared first); false on a malformed escape.
bool decodeInto(std::string_view text, PlusSign plus, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (text.size() - i < 3) return false;
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) return false;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (c == '+' && plus == PlusSign::space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return true;
}

bool decodeQueryPair(std::string_view pair, std::string& name, std::string& value) {
    if (pair.find(';') != std::string_view::npos) return false;
    const std::size_t equals = pair.find('=');
    const std::string_view rawName = pair.substr(0, equals);
    const std::string_view rawValue = equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
    return decodeInto(rawName, PlusSign::space, name) && decodeInto(rawValue, PlusSign::space, value);
}

/// Calls `visit(name, value)` for each decodable pair of an encoded query or form body, in
/// order: pairs split at '&', name and value at the first '=', '+' as space. Empty pairs are
/// skipped; a pair holding ';' or a malformed escape is dropped. `visit` returns false to stop.
template <typename Visit>
void forEachQueryPair(std::string_view encoded, Visit&& visit) {
    std::string name;
    std::string value;
    while (!encoded.empty()) {
        const std::size_t amp = encoded.find('&');
        const std::string_view pair = encoded.substr(0, amp);
        encoded = amp == std::string_view::npos ? std::string_view{} : encoded.substr(amp + 1);
        if (pair.empty() || !decodeQueryPair(pair, name, value)) continue;
        if (!visit(name, value)) return;
    }
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, PlusSign plus) {
    std::string out;
    if (!decodeInto(text, plus, out)) return std::nullopt;
    return out;
}

std::string percentEncode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (plainInQueryValue(byte)) out.push_back(c);
        else appendPercentEscape(out, byte);
    }
    return out;
}

void appendPercentEscape(std::string& out, unsigned char byte, HexCase hexCase) {
    static constexpr char kLowerDigits[] = "0123456789abcdef";
    static constexpr char kUpperDigits[] = "0123456789ABCDEF";
    const char* digits = hexCase == HexCase::upper ? kUpperDigits : kLowerDigits;
    out.push_back('%');
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xf]);
}

std::optional<std::string> queryValue(std::string_view encoded, std::string_view name) {
    std::optional<std::string> found;
    forEachQueryPair(encoded, [&](const std::string& pairName, std::string& pairValue) {
        if (pairName != name) return true;
        found = std::move(pairValue);
        return false;
    });
    return found;
}

void appendQueryPairs(std::string_view encoded, std::vector<QueryPair>& pairs) {
    forEachQueryPair(encoded, [&](std::string& pairName, std::string& pairValue) {
        pairs.push_back({std::move(pairName), std::move(pairValue)});
        return true;
    });
}

bool isClean(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    for (std::size_t start = 1; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        // Only the last segment may be empty: that is the trailing slash, any other is "//".
        if (segment == "." || segment == ".." || (segment.empty() && end != path.size())) return false;
        start = end + 1;
    }
    return true;
}

std::string cleanPath(std::string_view rawPath) {
    // `out` holds "/" and the kept segments joined by "/", with no trailing slash.
    std::string out;
    out.reserve(rawPath.size() + 2);
    out.push_back('/');
    std::size_t start = 0;
    while (start < rawPath.size()) {
        std::size_t end = rawPath.find('/', start);
        if (end == std::string_view::npos) end = rawPath.size();
        const std::string_view segment = rawPath.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            out.resize(std::max<std::size_t>(out.rfind('/'), 1));
            continue;
        }
        if (out.size() > 1) out.push_back('/');
        out.append(segment);
    }
    if (!rawPath.empty() && rawPath.back() == '/' && out.size() > 1) out.push_back('/');
    return out;
}

}  // namespace lumara
