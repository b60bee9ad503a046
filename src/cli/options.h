// The command line: the two options, their usage listing and the messages for bad ones.
//
// An option is one or two dashes and its name ("-port", "--rate-limit"), followed either by '='
// and the value in the same argument ("-port=9000") or by the value as the next argument
// ("-port 9000"; the next argument is the value whatever it looks like, "-5" included). Parsing
// stops at the first argument that is no option (a lone "-" counts as none) or after a "--"
// alone; the arguments from there on are left alone. An option given twice takes its last value.
// "-h" and "-help" (one or two dashes) ask for the usage listing.
//
// The rate limit is a signed 64-bit integer: an optional '+' or '-', then decimal digits, or a
// base prefix and digits of that base ("0x"/"0X" hexadecimal, "0o"/"0O" or a bare leading "0"
// octal, "0b"/"0B" binary). A single '_' may stand between two digits or between the prefix and
// the first digit ("1_000", "0x_ff").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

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

/// `text` as a signed 64-bit integer in the rate limit's syntax, or the error's text: "parse
/// error" for anything else, "value out of range" for a number outside 64 bits.
Result<std::int64_t> parseInt64(std::string_view text);

}  // namespace lumara
