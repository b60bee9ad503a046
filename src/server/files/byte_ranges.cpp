// Byte ranges: Range headers read, Content-Range values and multipart/byteranges bodies written.
#include "server/files/byte_ranges.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/text.h"

namespace lumara {

namespace {

/// A non-negative decimal number of at most 63 bits; nothing for anything else.
std::optional<std::uint64_t> parseNumber(std::string_view text) noexcept {
    return parseDecimal(text, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

/// Reads one element of a Range header ("0-99", "-5", "7-") for content of `size` bytes into
/// `result.ranges`, or sets `skipped` when it cannot overlap the content. False for a syntax
/// error.
bool readRangeElement(std::string_view element, std::uint64_t size, RangeParse& result, bool& skipped) {
    // Splits at the first dash only, so in "--5" the first part is empty and the last part is
    // "-5", which is no number and makes the element a syntax error.
    const std::size_t dash = element.find('-');
    if (dash == std::string_view::npos) return false;
    const std::string_view first = trimOwsAndLineEnds(element.substr(0, dash));
    const std::string_view last = trimOwsAndLineEnds(element.substr(dash + 1));
    if (first.empty()) {
        // "-N": the last N bytes.
        const auto suffix = parseNumber(last);
        if (!suffix) return false;
        // Clamping keeps `size - length` from wrapping: "-500" on 200 bytes gives start 0, length
        // 200. "-0", or any suffix of empty content, comes out as length 0 and is skipped rather
        // than stored, so a stored range is never empty.
        const std::uint64_t length = std::min(*suffix, size);
        if (length == 0) skipped = true;
        else result.ranges.push_back({size - length, length});
        return true;
    }
    const auto start = parseNumber(first);
    if (!start) return false;
    // With `size` 0 every start ends here, so the `size - 1` below cannot wrap.
    if (*start >= size) {
        // Past the end: it cannot overlap, whatever its end says.
        skipped = true;
        return true;
    }
    std::optional<std::uint64_t> end;
    if (!last.empty()) {
        end = parseNumber(last);
        if (!end || *end < *start) return false;
    }
    // Ends are inclusive and cut to the last byte: on 50 bytes "0-99" stops at 49, length 50, and
    // "7-" also stops at 49, length 43.
    const std::uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
    result.ranges.push_back({*start, stop - *start + 1});
    return true;
}

/// Appends "bytes START-END/SIZE" for `range`, or "bytes */SIZE" without one.
void appendContentRange(std::string& out, const ByteRange* range, std::uint64_t total) {
    out.append("bytes ");
    if (range) {
        appendDecimal(out, range->start);
        out += '-';
        // The end is inclusive, hence the - 1; `range` must hold at least one byte, as those from
        // `readRangeElement` do.
        appendDecimal(out, range->start + range->length - 1);
    } else {
        out += '*';
    }
    out += '/';
    appendDecimal(out, total);
}

}  // namespace

RangeParse parseRange(std::string_view header, std::uint64_t size) {
    using Outcome = RangeParse::Outcome;
    RangeParse result;
    if (header.empty()) return result;
    constexpr std::string_view kRangeUnit = "bytes=";
    if (!header.starts_with(kRangeUnit)) return {Outcome::invalid, {}};
    header.remove_prefix(kRangeUnit.size());
    std::size_t elements = 0;
    // Counts the elements before parsing any, so an overlong list is refused before `ranges`
    // grows, and is `tooMany` even if an element is malformed. Blank elements are free: "0-1,,5-"
    // counts as two.
    for (std::string_view rest = header; !rest.empty();) {
        const std::size_t comma = rest.find(',');
        if (!trimOwsAndLineEnds(rest.substr(0, comma)).empty() && ++elements > kRangeLimit)
            return {Outcome::tooMany, {}};
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    bool skipped = false;
    while (!header.empty()) {
        const std::size_t comma = header.find(',');
        const std::string_view element = trimOwsAndLineEnds(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
        if (element.empty()) continue;
        // One malformed element discards the ranges already read.
        if (!readRangeElement(element, size, result, skipped)) return {Outcome::invalid, {}};
    }
    // Skipped elements matter only when nothing else is left: on 100 bytes "0-9,200-" keeps the
    // first range and the default outcome.
    if (skipped && result.ranges.empty()) result.outcome = Outcome::noOverlap;
    return result;
}

bool exceedsSize(const std::vector<ByteRange>& ranges, std::uint64_t size) noexcept {
    std::uint64_t total = 0;
    for (const ByteRange& range : ranges) {
        // `total` never passes `size`, so the subtraction cannot wrap, nor can the sum. Overlaps
        // count twice: on 100 bytes, 0-59 and 40-99 give 60, then 60 > 40.
        if (range.length > size - total) return true;
        total += range.length;
    }
    return false;
}

std::string contentRange(const ByteRange& range, std::uint64_t size) {
    std::string value;
    appendContentRange(value, &range, size);
    return value;
}

std::string unsatisfiedContentRange(std::uint64_t size) {
    std::string value;
    appendContentRange(value, nullptr, size);
    return value;
}

// Each range must start within `bytes`, since `substr` throws for a start past the end.
std::string multipartBody(std::string_view bytes, const std::vector<ByteRange>& ranges, std::string_view type,
                          std::string_view boundary) {
    std::string body;
    std::size_t total = 0;
    // The 80 covers a part's 49 bytes of fixed text and its three numbers up to 31 digits
    // together; beyond that the string merely grows.
    for (const ByteRange& range : ranges) total += range.length + boundary.size() + type.size() + 80;
    body.reserve(total + boundary.size() + 8);
    for (const ByteRange& range : ranges) {
        // Only the first delimiter goes without a leading line break; for later parts that break
        // ends the preceding part's bytes.
        body.append(body.empty() ? "--" : "\r\n--").append(boundary).append("\r\n");
        body.append("Content-Range: ");
        appendContentRange(body, &range, bytes.size());
        body.append("\r\n");
        body.append("Content-Type: ").append(type).append("\r\n\r\n");
        body.append(bytes.substr(range.start, range.length));
    }
    body.append("\r\n--").append(boundary).append("--\r\n");
    return body;
}

}  // namespace lumara
