// The syntax of parameterised header values such as Content-Type and Content-Disposition:
// `type *( ";" name "=" ( token / quoted-string ) )`. Pure functions over untrusted text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumara {

struct HeaderParameter {
    std::string_view name;  ///< a token, as written (parameter names compare case-insensitively)
    std::string value;      ///< a quoted value with its quoted-pairs resolved
};

/// A parsed header value: its type ("form-data", "multipart/form-data") and its parameters in
/// the order written.
struct HeaderValue {
    std::string_view type;
    std::vector<HeaderParameter> parameters;

    /// How often a parameter of that name (case-insensitive) is given.
    std::size_t count(std::string_view name) const noexcept;
    /// The value of the parameter of that name when it is given exactly once, otherwise null.
    const std::string* unique(std::string_view name) const noexcept;
};

/// Splits `text` into its type (the text before the first ';', spaces and tabs around it
/// dropped) and its parameters. Empty parameters (";;", a trailing ';') are skipped. Nothing
/// when the type is empty or a parameter is not `token=token` or `token="quoted string"`, with
/// no space around the '=' (a quoted string may hold no control character other than a tab).
/// The views point into `text`.
[[nodiscard]] std::optional<HeaderValue> parseHeaderValue(std::string_view text);

/// The media type of a Content-Type value: the text before any ';', spaces and tabs around it
/// dropped ("application/x-www-form-urlencoded" of "application/x-www-form-urlencoded; charset=utf-8").
std::string_view mediaTypeOf(std::string_view contentType) noexcept;

}  // namespace lumara
