// The shared text tools: byte loops over string_views, no allocation.
#include "text.h"

#include <algorithm>

namespace lumara {

// Compares, trims, parses and decodes text through views into the caller's buffer, so a trimmed
// result lives only as long as that buffer. Failure shows in the return value: false, an empty
// view, nullopt or a UTF8Char that is not valid. The prefix test rests on the equality test, and
// the UTF-8 check repeats the single-character decoder until the view is empty.
bool iequals(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view trimOws(std::string_view text) noexcept {
    const std::size_t first = text.find_first_not_of(" \t");
    // With nothing but blanks, substr(npos) would throw, which ends the program in a noexcept
    // function.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string_view trimOwsAndLineEnds(std::string_view text) noexcept {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Takes digits only, so a sign or space fails; leading zeros pass, and limit itself is allowed.
std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t limit) noexcept {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value never wraps. With limit 255, "256" fails at the 6: 25
        // > (255 - 6) / 10 = 24. The first test keeps limit - digit from going below zero.
        if (digit > limit || value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The text must not be empty, as the first byte is read unchecked.
UTF8Char decodeUTF8(std::string_view text) noexcept {
    // Length 1 lets a caller step past one bad byte and go on.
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
        return kInvalid;
    }
    if (text.size() < length) return kInvalid;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return kInvalid;
        // Each later byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
        codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    return {codePoint, length, true};
}

bool isValidUTF8(std::string_view text) noexcept {
    while (!text.empty()) {
        const UTF8Char c = decodeUTF8(text);
        if (!c.valid) return false;
        // The length is at least 1, so the loop ends; empty text is valid.
        text.remove_prefix(c.length);
    }
    return true;
}

}  // namespace lumara
