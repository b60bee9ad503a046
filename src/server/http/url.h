// Percent-encoding, query strings and path cleaning: the decoding rules shared by the router,
// the static files and the form reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumara {

/// What a '+' stands for in encoded text: a space in query strings and form bodies, itself in
/// paths.
enum class PlusSign { literal, space };

/// Resolves %XX escapes, and reads '+' as `plus` says. Nothing on a malformed escape ('%' not
/// followed by two hex digits).
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view text, PlusSign plus);

/// Encodes as '%' and two lower-case hex digits exactly the bytes a query value cannot carry
/// as themselves (control bytes, space, DEL, bytes outside ASCII, and "%&+#;"), so the text
/// survives as one query value whatever it holds and stays readable where it can.
std::string percentEncode(std::string_view text);

enum class HexCase { lower, upper };

/// Appends `byte` as '%' and two hex digits in `hexCase`.
void appendPercentEscape(std::string& out, unsigned char byte, HexCase hexCase = HexCase::lower);

/// The first value of `name` in an encoded query or form body, or nothing if absent.
[[nodiscard]] std::optional<std::string> queryValue(std::string_view encoded, std::string_view name);

/// One name and its value, decoded from an encoded query or form body.
struct QueryPair {
    std::string name;
    std::string value;
};

/// Appends every pair of an encoded query or form body that decodes to `pairs`, in order:
/// pairs split at '&', name and value at the first '=', '+' as a space. Empty pairs are
/// skipped; a pair holding ';' or a malformed escape is dropped. The first of them that bears
/// a name holds the value queryValue gives for it.
void appendQueryPairs(std::string_view encoded, std::vector<QueryPair>& pairs);

/// The cleaned form of a path as received: "." segments and doubled slashes removed, each ".."
/// taking away the segment before it (never above the root), a trailing slash kept. Escaped
/// dots are not dot segments. Always begins with "/".
std::string cleanPath(std::string_view rawPath);

/// True when cleanPath would return `path` unchanged. Most requests arrive clean, and this
/// lets them through without building a copy.
bool isClean(std::string_view path);

}  // namespace lumara
