// The "/static/" route: a prefix stripper in front of a file server over an embedded tree,
// with content types, range and conditional requests, and directory listings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "server/embedded_fs.h"
#include "server/http_types.h"

namespace lumara {

/// Answers `request` from `tree` as a file server does; `request.path` is already relative to
/// the tree (the prefix is stripped).
Response serveFile(const FileTree& tree, const Request& request);

/// Strips `prefix` from the decoded and, separately, the raw path; 404 unless both start
/// with it; otherwise serves the rest of the decoded path from `tree`.
Response stripPrefixAndServe(std::string_view prefix, const FileTree& tree, const Request& request);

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
RangeParse parseRange(std::string_view header, std::uint64_t size);

}  // namespace lumara
