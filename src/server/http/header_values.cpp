// Parameterised header values: a small left-to-right reader over the value's bytes.
#include "server/http/header_values.h"

#include "base/text.h"

namespace lumara {

namespace {

void skipOws(std::string_view text, std::size_t& i) noexcept {
    while (i < text.size() && isOws(text[i])) ++i;
}

// Reads a token at `text[i]`, moving `i` past it; empty when there is none.
std::string_view readToken(std::string_view text, std::size_t& i) noexcept {
    // When no token starts here `i` stays put, and callers take the empty result as a syntax
    // error.
    const std::size_t start = i;
    while (i < text.size() && isTokenChar(text[i])) ++i;
    return text.substr(start, i - start);
}

// Reads the quoted-string whose '"' is at `text[i]`, escapes resolved, moving `i` past its
// closing quote. Nothing when it is unterminated or holds a control character.
std::optional<std::string> readQuoted(std::string_view text, std::size_t& i) {
    std::string out;
    // The first increment steps over the opening quote, so the caller must have seen it at
    // `text[i]`.
    for (++i; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            ++i;
            return out;
        }
        if (c == '\\') {
            // A backslash as the last byte has nothing to escape, so the string cannot be
            // terminated.
            if (++i == text.size()) return std::nullopt;
            c = static_cast<unsigned char>(text[i]);
        }
        // Tested after the escape is resolved, so a backslash does not let a control character
        // through. The unsigned type keeps bytes from 0x80 up out of the first comparison.
        if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
        out.push_back(static_cast<char>(c));
    }
    return std::nullopt;
}

}  // namespace

std::size_t HeaderValue::count(std::string_view name) const noexcept {
    std::size_t n = 0;
    for (const HeaderParameter& parameter : parameters)
        if (iequals(parameter.name, name)) ++n;
    return n;
}

// A repeated name gives null just as a missing one does; `count` tells the two apart. The pointer
// leads into `parameters` and lasts until that vector changes.
const std::string* HeaderValue::unique(std::string_view name) const noexcept {
    const std::string* found = nullptr;
    for (const HeaderParameter& parameter : parameters) {
        if (!iequals(parameter.name, name)) continue;
        if (found) return nullptr;
        found = &parameter.value;
    }
    return found;
}

std::optional<HeaderValue> parseHeaderValue(std::string_view text) {
    HeaderValue parsed;
    const std::size_t semicolon = text.find(';');
    parsed.type = trimOws(text.substr(0, semicolon));
    if (parsed.type.empty()) return std::nullopt;
    if (semicolon == std::string_view::npos) return parsed;
    std::size_t i = semicolon;
    // At the top of each pass `text[i]` is a ';'. In `form-data; name="a;b"` the first is at 9,
    // the name spans 11 to 14, and the quoted value ends with `i` at 21, the size, so the ';'
    // inside the quotes separates nothing.
    while (i < text.size()) {
        ++i;  // past the ';'
        skipOws(text, i);
        if (i == text.size()) break;
        if (text[i] == ';') continue;
        HeaderParameter parameter;
        parameter.name = readToken(text, i);
        // A space before the '=' ends the token and fails here, as does a name without a value.
        if (parameter.name.empty() || i == text.size() || text[i] != '=') return std::nullopt;
        ++i;
        if (i < text.size() && text[i] == '"') {
            auto value = readQuoted(text, i);
            if (!value) return std::nullopt;
            parameter.value = std::move(*value);
        } else {
            const std::string_view value = readToken(text, i);
            // An unquoted value must not be empty, while `name=""` is accepted and gives an empty
            // string.
            if (value.empty()) return std::nullopt;
            parameter.value = value;
        }
        skipOws(text, i);
        // Keeps the loop's rule: after a value comes the end or the next ';', so `a=b c` is
        // refused.
        if (i < text.size() && text[i] != ';') return std::nullopt;
        parsed.parameters.push_back(std::move(parameter));
    }
    return parsed;
}

std::string_view mediaTypeOf(std::string_view contentType) noexcept {
    return trimOws(contentType.substr(0, contentType.find(';')));
}

}  // namespace lumara
