// The command line: option parsing, the usage listing, and the integer rule of the rate limit.
#include "cli/options.h"

#include <cstddef>
#include <limits>
#include <utility>

#include "base/text.h"

namespace lumara {
namespace {

constexpr std::string_view kPortUsage = "Port na katerem se bo zagnal server";
constexpr std::string_view kRateLimitUsage = "Maksimalno število zahtev na sekundo";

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
    enum class Last { start, digitOrPrefix, underscore, other };
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    Last last = Last::start;
    std::size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0') {
        const char prefix = asciiLower(s[1]);
        if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
            i = 2;
            last = Last::digitOrPrefix;
            hex = prefix == 'x';
        }
    }
    for (; i < s.size(); ++i) {
        const char c = asciiLower(s[i]);
        if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
            last = Last::digitOrPrefix;
        } else if (c == '_') {
            if (last != Last::digitOrPrefix) return false;
            last = Last::underscore;
        } else {
            if (last == Last::underscore) return false;
            last = Last::other;
        }
    }
    return last != Last::underscore;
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
        const Result<std::int64_t> rateLimit = parseInt64(*value);
        if (!rateLimit)
            return fail("invalid value " + quoted(*value) + " for flag -" + std::string(name) + ": " +
                        rateLimit.error());
        result.options.rateLimit = *rateLimit;
    }
    return result;
}

Result<std::int64_t> parseInt64(std::string_view text) {
    const Failure kSyntaxError{"parse error"};
    const Failure kRangeError{"value out of range"};
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return kSyntaxError;
    const std::string_view unsignedText = s;

    unsigned base = 10;
    if (s[0] == '0') {
        // A letter prefix needs a digit after it; otherwise the leading zero means octal.
        const char prefix = s.size() >= 3 ? asciiLower(s[1]) : '\0';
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
        } else if (asciiLower(c) >= 'a' && asciiLower(c) <= 'z') {
            digit = static_cast<unsigned>(asciiLower(c) - 'a') + 10;
        } else {
            return kSyntaxError;
        }
        if (digit >= base) return kSyntaxError;
        // Overflow is reported as soon as it happens, even if a bad character follows.
        if (n >= cutoff) return kRangeError;
        n *= base;
        const std::uint64_t sum = n + digit;
        if (sum < n) return kRangeError;
        n = sum;
    }
    if (underscores && !underscoresWellPlaced(unsignedText)) return kSyntaxError;

    constexpr std::uint64_t kMagnitudeOfMin = std::uint64_t{1} << 63;
    if (!negative && n >= kMagnitudeOfMin) return kRangeError;
    if (negative && n > kMagnitudeOfMin) return kRangeError;
    return static_cast<std::int64_t>(negative ? 0 - n : n);  // modular: 2^63 becomes the minimum
}

}  // namespace lumara
