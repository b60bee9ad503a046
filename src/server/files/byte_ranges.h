// Byte ranges of a file: the Range header read into ranges, their Content-Range values, and the
// multipart/byteranges body that carries several of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumara {

/// One satisfiable part of a Range header: `length` (at least 1) bytes from `start`.
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

/// A Range header listing more ranges than this is ignored: the whole file goes out, so that
/// a small request cannot draw a large multipart answer.
inline constexpr std::size_t kRangeLimit = 32;

struct RangeParse {
    enum class Outcome { ok, invalid, noOverlap, tooMany };
    Outcome outcome = Outcome::ok;
    std::vector<ByteRange> ranges;  ///< in header order; empty for an empty header
};

/// Reads a Range header ("bytes=0-99,-5") for content of `size` bytes: a syntax error is
/// `invalid`; ranges that all begin past the end (or a suffix of 0 bytes) are `noOverlap`;
/// ends past the content are clamped to it. More than kRangeLimit elements, whatever they say,
/// are `tooMany`, with no ranges.
[[nodiscard]] RangeParse parseRange(std::string_view header, std::uint64_t size);

/// Whether the ranges together ask for more bytes than content of `size` bytes holds.
bool exceedsSize(const std::vector<ByteRange>& ranges, std::uint64_t size) noexcept;

/// The Content-Range value of `range` of content of `size` bytes: "bytes START-END/SIZE".
std::string contentRange(const ByteRange& range, std::uint64_t size);

/// The Content-Range value of an answer whose ranges miss the content: "bytes */SIZE".
std::string unsatisfiedContentRange(std::uint64_t size);

/// The multipart/byteranges body of `ranges` of `bytes`, each part with its Content-Range and
/// Content-Type `type`, the parts separated by `boundary`.
std::string multipartBody(std::string_view bytes, const std::vector<ByteRange>& ranges, std::string_view type,
                          std::string_view boundary);

}  // namespace lumara
