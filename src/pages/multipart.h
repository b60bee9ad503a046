// Reading multipart/form-data bodies: the boundary of their Content-Type and their text fields.
// Pure functions over bytes already in memory; every input is untrusted and bounded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumara {

/// The boundary of a "multipart/form-data" Content-Type value (media type case-insensitive,
/// the parameter quoted or not), or nothing when the type is another one, the parameters do
/// not parse, the boundary is given twice, or it is not 1 to 70 of the characters a multipart
/// boundary may hold.
[[nodiscard]] std::optional<std::string> multipartBoundary(std::string_view contentType);

/// One field of a form: its name (quoted-string escapes resolved) and its bytes, exactly as
/// sent. The value points into the body.
struct MultipartField {
    std::string name;
    std::string_view value;
};

/// Bounds on what one body may hold; a body beyond them is refused as a whole.
inline constexpr std::size_t kMaxMultipartParts = 1000;
inline constexpr std::size_t kMaxPartHeaderBytes = 8 * 1024;         // one part's header block
inline constexpr std::size_t kMaxMultipartHeaderBytes = 256 * 1024;  // all header blocks together

/// The text fields of a multipart/form-data `body`, in order. Parts that are no text field
/// are left out: file parts (whose Content-Disposition carries a filename) and parts without a
/// usable form-data name. A part whose header block is followed at once by a delimiter has an
/// empty value. All or nothing otherwise: a body that is damaged anywhere (no opening or closing
/// delimiter, a truncated part, a header block that is not header syntax, anything but spaces
/// and tabs between the closing delimiter and its line end, more parts or header bytes than the
/// bounds allow) gives nothing, so it never yields some of its values. What follows the closing
/// delimiter's line end, the epilogue, is ignored.
[[nodiscard]] std::optional<std::vector<MultipartField>> parseMultipartForm(std::string_view body,
                                                                            std::string_view boundary);

}  // namespace lumara
