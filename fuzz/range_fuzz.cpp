// Range headers. Input: two bytes giving the content's size, then the header.
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "server/files/byte_ranges.h"

using namespace lumara;

// Parses one header against a small and a much larger content size and checks that every accepted
// range lies inside the content.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::uint64_t high = input.byte();
    // The high byte is read in its own statement because the operands of | have no fixed order;
    // bytes 1 and 44 give 300.
    const std::uint64_t contentSize = high << 8 | input.byte();
    const std::string_view header = input.rest();

    for (const std::uint64_t length : {contentSize, contentSize << 40}) {
        const RangeParse parsed = parseRange(header, length);
        using Outcome = RangeParse::Outcome;
        if (parsed.outcome != Outcome::ok) {
            FUZZ_CHECK(parsed.ranges.empty());
            continue;
        }
        FUZZ_CHECK(parsed.ranges.size() <= kRangeLimit);
        for (const ByteRange& range : parsed.ranges) {
            FUZZ_CHECK(range.length >= 1);
            FUZZ_CHECK(range.start < length);
            // The subtraction cannot wrap, since start < length was just checked; adding start and
            // range.length could.
            FUZZ_CHECK(range.length <= length - range.start);  // inside the content
        }
    }
    return 0;
}
