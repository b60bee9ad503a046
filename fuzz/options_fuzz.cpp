// The command line and the integer syntax of -rate-limit. Input: a number, then arguments,
// separated by NUL bytes.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "fuzz_input.h"

using namespace lumara;

namespace {

// "-12", "+7", "0", "905": decimal without a base prefix (a leading 0 means octal).
bool plainDecimal(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    return text == "0" || text.front() != '0';
}

void checkInteger(std::string_view text) {
    const Result<std::int64_t> parsed = parseInt64(text);
    if (parsed) {
        // The value in plain decimal reads back as itself.
        const Result<std::int64_t> again = parseInt64(std::to_string(*parsed));
        FUZZ_CHECK(again && *again == *parsed);
    } else {
        FUZZ_CHECK(parsed.error() == "parse error" || parsed.error() == "value out of range");
    }
    if (plainDecimal(text)) {
        std::string_view digits = text;
        if (digits.front() == '+') digits.remove_prefix(1);
        std::int64_t expected = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
        FUZZ_CHECK(end == digits.data() + digits.size());
        if (ec == std::errc::result_out_of_range) FUZZ_CHECK(!parsed && parsed.error() == "value out of range");
        else FUZZ_CHECK(parsed && *parsed == expected);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    checkInteger(input.until('\0'));

    std::vector<std::string_view> args;
    while (!input.empty()) args.push_back(input.until('\0'));
    const ParseResult parsed = parseOptions("lumara", args);
    if (!parsed.exitStatus) {
        FUZZ_CHECK(parsed.output.empty());
    } else {
        // Help (0) or a bad option (2), always with the usage listing.
        FUZZ_CHECK(*parsed.exitStatus == 0 || *parsed.exitStatus == 2);
        FUZZ_CHECK(parsed.output.find("Usage of lumara:\n") != std::string::npos);
        FUZZ_CHECK(parsed.output.back() == '\n');
    }
    return 0;
}
