// The shared text tools: byte loops over string_views, with no allocation but for the quoted
// text that quoted() builds.
#include "base/text.h"

#include <algorithm>
#include <iterator>

namespace lumara {

namespace {

// The printable ranges, generated from the Unicode Character Database.
struct CodePointRange {
    char32_t first, last;
};
// Ranges include both ends and must stay in ascending order without overlap, since printsAsItself
// searches them by halves.
constexpr CodePointRange kPrintable[] = {
#include "base/printable_table.inc"
};

// Writes exactly `digits` digits, highest first, padding with zeros: 0x1b with 2 digits takes
// shifts 4 and 0 and gives "1b". Digits of a larger value above that width would be lost.
void appendHex(std::string& out, std::string_view prefix, char32_t value, int digits) {
    constexpr std::string_view kHex = "0123456789abcdef";
    out.append(prefix);
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
    // The sizes are compared first because std::equal is given no end for `b` and would read past
    // a shorter one.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view trimOws(std::string_view text) noexcept {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    // The second search cannot fail once the first has found a character. For "  a b " the
    // positions are 2 and 4, so three characters remain, the inner blank included.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string_view trimOwsAndLineEnds(std::string_view text) noexcept {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t limit) noexcept {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests value * 10 + digit <= limit without computing it, so nothing overflows. With limit
        // 255 and value 25, digit 5 passes as 250 / 10 is 25, but digit 6 fails as 249 / 10 is 24.
        // The digit is compared first because limit - digit would wrap around.
        if (digit > limit || value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// `text` must not be empty, as the first byte is read unchecked. A malformed sequence reports
// length 1, so that a caller can step over one byte and try again at the next.
UTF8Char decodeUTF8(std::string_view text) noexcept {
    constexpr UTF8Char kInvalid{0xFFFD, 1, false};
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length = 0;
    unsigned char low = 0x80;  // bounds of the second byte; the later ones are always 80..BF
    unsigned char high = 0xBF;
    char32_t codePoint = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;   // overlong below
        if (lead == 0xED) high = 0x9F;  // surrogates above
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;   // overlong below
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF above
    } else {
        // Lands here for a stray continuation byte (80..BF), for C0 and C1, which could only start
        // overlong forms, and for F5 and above, past U+10FFFF.
        return kInvalid;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (text.size() < length) return kInvalid;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return kInvalid;
        // Each later byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    return {codePoint, length, true};
}

bool isValidUTF8(std::string_view text) noexcept {
    while (!text.empty()) {
        const UTF8Char c = decodeUTF8(text);
        if (!c.valid) return false;
        text.remove_prefix(c.length);
    }
    return true;
}

bool printsAsItself(char32_t c) noexcept {
    // Finds the first range that starts above `c`; only the one before it can hold `c`. If there
    // is none before it, `c` lies below the whole table.
    const auto after =
        std::upper_bound(std::begin(kPrintable), std::end(kPrintable), c,
                         [](char32_t value, const CodePointRange& range) { return value < range.first; });
    return after != std::begin(kPrintable) && c <= std::prev(after)->last;
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    while (!text.empty()) {
        const UTF8Char c = decodeUTF8(text);
        const std::string_view bytes = text.substr(0, c.length);
        // Taken off before any branch, so every `continue` below still moves forward; `bytes`
        // keeps viewing the original characters.
        text.remove_prefix(c.length);
        if (!c.valid) {
            appendHex(out, "\\x", static_cast<unsigned char>(bytes[0]), 2);
            continue;
        }
        const char32_t r = c.codePoint;
        // Handled ahead of the table lookup, which could otherwise let a bare quote through and
        // end the quoted text early.
        if (r == '"' || r == '\\') {
            out.push_back('\\');
            out.append(bytes);
            continue;
        }
        if (printsAsItself(r)) {
            out.append(bytes);
            continue;
        }
        switch (r) {
            case '\a': out.append("\\a"); continue;
            case '\b': out.append("\\b"); continue;
            case '\f': out.append("\\f"); continue;
            case '\n': out.append("\\n"); continue;
            case '\r': out.append("\\r"); continue;
            case '\t': out.append("\\t"); continue;
            case '\v': out.append("\\v"); continue;
            default: break;
        }
        if (r < 0x20 || r == 0x7F) {
            appendHex(out, "\\x", r, 2);
        } else if (r < 0x10000) {
            appendHex(out, "\\u", r, 4);
        } else {
            appendHex(out, "\\U", r, 8);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace lumara
