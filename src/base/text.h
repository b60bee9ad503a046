// Text tools shared by every room: ASCII case folding and comparison, trimming, HTTP token
// characters, UTF-8 decoding, decimal parsing and formatting, quoting for messages and log lines,
// and the string hash that lets tables keyed by std::string be searched with a string_view.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumara {

/// `c` with an ASCII upper-case letter lowered; every other byte ('@', '[', UTF-8 bytes) as it is.
constexpr char asciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// ASCII case-insensitive equality, as header names and tokens compare.
bool iequals(std::string_view a, std::string_view b) noexcept;

/// Whether `text` begins with `prefix`, ASCII letters compared case-insensitively.
bool startsWithNoCase(std::string_view text, std::string_view prefix) noexcept;

/// Whether `c` is HTTP's optional white space: a space or a tab.
constexpr bool isOws(char c) noexcept { return c == ' ' || c == '\t'; }

/// `text` without the spaces and tabs around it (HTTP's optional white space).
std::string_view trimOws(std::string_view text) noexcept;

/// `text` without the spaces, tabs, CRs and LFs around it.
std::string_view trimOwsAndLineEnds(std::string_view text) noexcept;

/// For each byte, whether it may appear in a token: letters, digits and "!#$%&'*+-.^_`|~".
inline constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

/// Whether `c` may appear in a token (a header name, a cookie name, a parameter name).
constexpr bool isTokenChar(char c) noexcept { return kTokenChars[static_cast<unsigned char>(c)]; }

/// Whether `text` is a token: one or more token characters.
constexpr bool isToken(std::string_view text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

/// One UTF-8 sequence read from the front of a text.
struct UTF8Char {
    char32_t codePoint = 0;  ///< U+FFFD when not `valid`
    std::size_t length = 0;  ///< bytes taken: the sequence's length, or 1 when it is not valid
    bool valid = false;
};

/// Reads the UTF-8 sequence at the front of `text` (which must not be empty). Overlong forms,
/// surrogates, values above U+10FFFF and cut-off sequences are not valid; an invalid sequence
/// takes one byte only, so the bytes after it are read afresh.
UTF8Char decodeUTF8(std::string_view text) noexcept;

/// Whether all of `text` is well-formed UTF-8.
bool isValidUTF8(std::string_view text) noexcept;

/// Whether `c` is an ASCII decimal digit.
constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

/// Whether `text` is one or more decimal digits (no sign, no space), however many.
constexpr bool isDecimal(std::string_view text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
}

/// The value of `text` when it is one or more decimal digits (no sign, no space) worth at most
/// `limit`; nothing otherwise. Leading zeros are allowed.
[[nodiscard]] std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t limit) noexcept;

/// `text` in double quotes with special characters escaped (for "invalid value %q ..."): '"' and
/// '\' with a backslash; \a \b \f \n \r \t \v as such; other code points that do not print
/// as themselves (controls, format characters, separators other than the space, surrogates,
/// private use, unassigned) as \xXX below U+0080, \uXXXX or \UXXXXXXXX; each byte that is not
/// UTF-8 as \xXX. Lower-case hex digits throughout.
std::string quoted(std::string_view text);

/// Whether code point `c` prints as itself in a quoted text: a letter, mark, number,
/// punctuation or symbol, or the ASCII space.
bool printsAsItself(char32_t c) noexcept;

/// Appends `value` in decimal, without a sign for non-negative values.
template <std::integral Integer>
void appendDecimal(std::string& out, Integer value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

/// A transparent hash for unordered containers keyed by std::string, so that lookups with a
/// string_view build no temporary string.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

}  // namespace lumara
