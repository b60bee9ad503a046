// Percent-encoding and query strings: the decoding rules shared by the router, the static
// files and the form reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumara {

/// Resolves %XX escapes. With `plusIsSpace` (query strings and form bodies) '+' reads as a
/// space; in paths it stays '+'. Nothing on a malformed escape ('%' not followed by two hex
/// digits).
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

/// Encodes as '%' and two lower-case hex digits exactly the bytes a query value cannot carry
/// as themselves (control bytes, space, DEL, bytes outside ASCII, and "%&+#;"), so the text
/// survives as one query value whatever it holds and stays readable where it can.
std::string percentEncode(std::string_view text);

/// Calls `visit(name, value)` for each decodable pair of an encoded query or form body, in
/// order: pairs split at '&', name and value at the first '=', '+' as space. Empty pairs are
/// skipped; a pair holding ';' or a malformed escape is dropped. `visit` returns false to stop.
template <typename Visit>
void forEachQueryPair(std::string_view encoded, Visit&& visit);

/// The first value of `name` in an encoded query or form body, or nothing if absent.
std::optional<std::string> queryValue(std::string_view encoded, std::string_view name);

// ---------------------------------------------------------------------------------------
bool decodeQueryPair(std::string_view pair, std::string& name, std::string& value);

template <typename Visit>
void forEachQueryPair(std::string_view encoded, Visit&& visit) {
    std::string name, value;
    while (!encoded.empty()) {
        const std::size_t amp = encoded.find('&');
        const std::string_view pair = encoded.substr(0, amp);
        encoded = amp == std::string_view::npos ? std::string_view{} : encoded.substr(amp + 1);
        if (pair.empty() || !decodeQueryPair(pair, name, value)) continue;
        if (!visit(name, value)) return;
    }
}

}  // namespace lumara
