// The command line: option parsing, the usage listing, and the integer and quoting rules the
// option messages follow.
#include "server/options.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

namespace lumara {
namespace {

constexpr std::string_view kPortUsage = "Port na katerem se bo zagnal server";
constexpr std::string_view kRateLimitUsage = "Maksimalno število zahtev na sekundo";

// Lower case for ASCII letters only; other bytes map to non-letters.
constexpr char lower(char c) { return static_cast<char>(c | 0x20); }

// Options sorted by name; each has its type word on the first line and, after a tab, its
// usage text with the default on the second (the tab lines up under both 4- and 8-column stops).
std::string usageListing(std::string_view program) {
    const Options defaults;
    std::string out;
    out.append("Usage of ").append(program).append(":\n");
    out.append("  -port string\n    \t").append(kPortUsage);
    out.append(" (default ").append(quoted(defaults.port)).append(")\n");
    out.append("  -rate-limit int\n    \t").append(kRateLimitUsage);
    out.append(" (default ").append(std::to_string(defaults.rateLimit)).append(")\n");
    return out;
}

// An underscore must sit between two digits, or between a base prefix and a digit.
bool underscoresWellPlaced(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
    std::size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

struct Decoded {
    char32_t rune;
    std::size_t width;
    bool valid;
};

// One UTF-8 sequence: overlong forms, surrogates and values above U+10FFFF are invalid, and
// an invalid sequence consumes one byte only, so the bytes after it are read afresh.
Decoded decodeUtf8(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t rune = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        width = 2;
        rune = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        width = 3;
        rune = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        width = 4;
        rune = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0xFFFD, 1, false};
    }
    if (s.size() < width) return {0xFFFD, 1, false};
    for (std::size_t i = 1; i < width; ++i) {
        const unsigned char b = byte(i);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {0xFFFD, 1, false};
        rune = (rune << 6) | (b & 0x3F);
    }
    return {rune, width, true};
}

struct RuneRange {
    char32_t first, last;
};

// Code points shown escaped because they print nothing visible or are not characters:
// controls, spaces other than U+0020, line and paragraph separators, format characters,
// surrogates, private use, noncharacters and the unassigned stretches of the upper planes.
constexpr std::array<RuneRange, 28> kNotPrintable = {{
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x2FA20, 0x2FFFF}, {0x323B0, 0xE00FF}, {0xE01F0, 0x10FFFF},
}};

bool printable(char32_t r) {
    if ((r & 0xFFFE) == 0xFFFE) return false;  // the two noncharacters at the end of every plane
    const auto it = std::upper_bound(kNotPrintable.begin(), kNotPrintable.end(), r,
                                     [](char32_t value, const RuneRange& range) { return value < range.first; });
    return it == kNotPrintable.begin() || r > std::prev(it)->last;
}

void appendHex(std::string& out, std::string_view prefix, char32_t value, int digits) {
    constexpr std::string_view kHex = "0123456789abcdef";
    out.append(prefix);
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

ParseResult parseOptions(std::string_view program, std::span<const std::string_view> args) {
    ParseResult result;
    const auto fail = [&](std::string line) {
        result.exitStatus = 2;
        result.output = std::move(line);
        result.output.push_back('\n');
        result.output.append(usageListing(program));
        return result;
    };
    std::size_t next = 0;
    while (next < args.size()) {
        const std::string_view arg = args[next];
        if (arg.size() < 2 || arg[0] != '-') break;
        const std::size_t dashes = arg[1] == '-' ? 2 : 1;
        if (arg.size() == dashes) break;  // "--" ends the options
        std::string_view name = arg.substr(dashes);
        if (name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(arg));
        ++next;

        std::optional<std::string_view> value;
        if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const bool isPort = name == "port";
        if (!isPort && name != "rate-limit") {
            if (name == "h" || name == "help") {
                result.exitStatus = 0;
                result.output = usageListing(program);
                return result;
            }
            return fail("flag provided but not defined: -" + std::string(name));
        }
        if (!value) {
            // The next argument is the value whatever it looks like, even "-5" or "--port".
            if (next == args.size()) return fail("flag needs an argument: -" + std::string(name));
            value = args[next++];
        }
        if (isPort) {
            result.options.port = *value;
            continue;
        }
        const IntError error = parseInt64(*value, result.options.rateLimit);
        if (error != IntError::none) {
            return fail("invalid value " + quoted(*value) + " for flag -" + std::string(name) + ": " +
                        (error == IntError::syntax ? "parse error" : "value out of range"));
        }
    }
    return result;
}

IntError parseInt64(std::string_view text, std::int64_t& value) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return IntError::syntax;
    const std::string_view unsignedText = s;

    unsigned base = 10;
    if (s[0] == '0') {
        // A letter prefix needs a digit after it; otherwise the leading zero means octal.
        const char prefix = s.size() >= 3 ? lower(s[1]) : '\0';
        if (prefix == 'x' || prefix == 'o' || prefix == 'b') {
            base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : 2;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }

    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t cutoff = kMax / base + 1;  // the smallest n for which n * base overflows
    bool underscores = false;
    std::uint64_t n = 0;
    for (const char c : s) {
        unsigned digit;
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            digit = static_cast<unsigned>(lower(c) - 'a') + 10;
        } else {
            return IntError::syntax;
        }
        if (digit >= base) return IntError::syntax;
        // Overflow is reported as soon as it happens, even if a bad character follows.
        if (n >= cutoff) return IntError::range;
        n *= base;
        const std::uint64_t sum = n + digit;
        if (sum < n) return IntError::range;
        n = sum;
    }
    if (underscores && !underscoresWellPlaced(unsignedText)) return IntError::syntax;

    constexpr std::uint64_t kMagnitudeOfMin = std::uint64_t{1} << 63;
    if (!negative && n >= kMagnitudeOfMin) return IntError::range;
    if (negative && n > kMagnitudeOfMin) return IntError::range;
    value = static_cast<std::int64_t>(negative ? 0 - n : n);  // modular: 2^63 becomes the minimum
    return IntError::none;
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    while (!text.empty()) {
        const Decoded d = decodeUtf8(text);
        const std::string_view bytes = text.substr(0, d.width);
        text.remove_prefix(d.width);
        if (!d.valid) {
            appendHex(out, "\\x", static_cast<unsigned char>(bytes[0]), 2);
            continue;
        }
        const char32_t r = d.rune;
        if (r == '"' || r == '\\') {
            out.push_back('\\');
            out.append(bytes);
            continue;
        }
        if (printable(r)) {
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
