// Range headers read into ranges, and the Content-Range values and multipart bodies written for
// them. How the file server answers with them is in static_files_test.cpp.
#include "server/files/byte_ranges.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace lumara {
namespace {

// A position or length may go up to 2^63 - 1; the next number up makes the whole header invalid.
TEST(ByteRangesTest, ParseRangeLimitsNumbersTo63Bits) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // With a size of 2^63 the last position is 2^63 - 1, so the open-ended range holds exactly one
    // byte.
    const auto last = parseRange("bytes=9223372036854775807-", kMax + 1);
    ASSERT_EQ(last.outcome, RangeParse::Outcome::ok);
    ASSERT_EQ(last.ranges.size(), 1u);
    EXPECT_EQ(last.ranges[0].start, kMax);
    EXPECT_EQ(last.ranges[0].length, 1u);

    // A suffix longer than the content is cut to the whole of it: start 0, length 10, with no wrap
    // below zero.
    const auto suffix = parseRange("bytes=-9223372036854775807", 10);
    ASSERT_EQ(suffix.ranges.size(), 1u);
    EXPECT_EQ(suffix.ranges[0].start, 0u);
    EXPECT_EQ(suffix.ranges[0].length, 10u);

    // The end here is 2^63, one too large: the header is refused instead of the end being cut to
    // the ten bytes there are.
    EXPECT_EQ(parseRange("bytes=0-9223372036854775808", 10).outcome, RangeParse::Outcome::invalid);
    EXPECT_EQ(parseRange("bytes=0-", 0).outcome, RangeParse::Outcome::noOverlap);
    EXPECT_EQ(parseRange("", 10).outcome, RangeParse::Outcome::ok);
}

TEST(ByteRangesTest, MoreThan32ElementsAreTooManyWhateverTheySay) {
    // "0-0" followed by `pastEnd` elements that begin past the end of 20 bytes.
    const auto ranges = [](std::size_t pastEnd) {
        std::string range = "bytes=0-0";
        for (std::size_t i = 0; i < pastEnd; ++i) range.append(",20-");
        return range;
    };
    // That is kRangeLimit + 1 elements, of which only "0-0" overlaps the content. The limit counts
    // elements as written; counting the ranges kept would give one and let the header through.
    EXPECT_EQ(parseRange(ranges(kRangeLimit), 20).outcome, RangeParse::Outcome::tooMany);
    EXPECT_TRUE(parseRange(ranges(kRangeLimit), 20).ranges.empty());
    // Exactly kRangeLimit elements pass, and those starting at 20 of 20 bytes are dropped without
    // failing the rest.
    EXPECT_EQ(parseRange(ranges(kRangeLimit - 1), 20).ranges.size(), 1u);
}

TEST(ByteRangesTest, ExceedsSizeWhenTheRangesAskForMoreThanTheWhole) {
    struct Case {
        std::vector<ByteRange> ranges;
        std::uint64_t size;
        bool exceeds;
    };
    const Case cases[] = {
        {{}, 0, false},
        {{{0, 20}}, 20, false},
        {{{0, 10}, {10, 10}}, 20, false},
        {{{0, 16}, {5, 15}}, 20, true},
        {{{0, 1}, {0, 1}, {0, 1}}, 2, true},
        {{{0, std::numeric_limits<std::uint64_t>::max()}}, 20, true},
        {{{0, 10}, {0, std::numeric_limits<std::uint64_t>::max() - 5}}, 20, true},  // no wrap-around
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // Lengths are added up, overlaps included: 16 + 15 = 31 exceeds 20, while 10 + 10 just
        // fits. In the last case a plain 64-bit sum would wrap round to 4 and seem to fit.
        EXPECT_EQ(exceedsSize(cases[i].ranges, cases[i].size), cases[i].exceeds);
    }
}

TEST(ByteRangesTest, ContentRangeValues) {
    // A range is a start and a length, but the header names the last byte inclusively: 0 + 5 - 1 =
    // 4.
    EXPECT_EQ(contentRange({0, 5}, 20), "bytes 0-4/20");
    EXPECT_EQ(contentRange({19, 1}, 20), "bytes 19-19/20");
    EXPECT_EQ(contentRange({9223372036854775806u, 1}, 9223372036854775807u),
              "bytes 9223372036854775806-9223372036854775806/9223372036854775807");
    EXPECT_EQ(unsatisfiedContentRange(20), "bytes */20");
    EXPECT_EQ(unsatisfiedContentRange(0), "bytes */0");
}

TEST(ByteRangesTest, MultipartBodyFramesEachRangeWithItsHeaders) {
    // The first delimiter has no line break before it, while each later one starts with the CRLF
    // that ends the part before. Parts keep the order given, and the overlapping third range is
    // written out in full.
    EXPECT_EQ(multipartBody("0123456789", {{0, 2}, {8, 2}, {0, 10}}, "text/plain; charset=utf-8", "b0"),
              "--b0\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
              "\r\n--b0\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n89"
              "\r\n--b0\r\nContent-Range: bytes 0-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n0123456789"
              "\r\n--b0--\r\n");
}

}  // namespace
}  // namespace lumara
