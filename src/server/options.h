// The command line: two options, parsed with the conventions operators know from Go tools
// (one or two dashes, "=value" or the next argument, parsing stops at the first non-option).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumara {

struct Options {
    std::string port = "8080";
    std::int64_t rateLimit = 3000;
};

/// What parsing decided. When `exitStatus` is set the process prints `output` to standard
/// error and exits with it: 0 after -h/-help, 2 after a bad option.
struct ParseResult {
    Options options;
    std::optional<int> exitStatus;
    std::string output;
};

/// Parses `args` (without the program name); `program` is argv[0] as invoked, for the usage.
ParseResult parseOptions(std::string_view program, std::span<const std::string_view> args);

enum class IntError { none, syntax, range };

/// A signed 64-bit integer in the syntax the rate-limit option takes: optional sign, decimal
/// digits or a 0x/0o/0b/0 prefix in either case, single underscores between digits or after
/// the prefix.
IntError parseInt64(std::string_view text, std::int64_t& value);

/// `text` in double quotes with special characters escaped (for "invalid value %q ...").
std::string quoted(std::string_view text);

}  // namespace lumara
