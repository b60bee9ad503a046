// The one shape of a fallible call: a value, or the text of what went wrong.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace lumara {

/// The error side of a Result: `return Failure{"listen udp :53: bind: permission denied"};`.
struct Failure {
    std::string text;
};

/// A value of type T or an error's text. Returned by value from every call that can fail, and
/// never to be ignored: `if (!r) die(r.error()); use(*r);`.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}                 // NOLINT(google-explicit-constructor)
    Result(Failure failure) : error_(std::move(failure.text)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const noexcept { return value_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }

    /// The value; only when ok().
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }
    T&& operator*() && { return *std::move(value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

    /// The error's text; empty when ok().
    const std::string& error() const noexcept { return error_; }

private:
    std::optional<T> value_;
    std::string error_;
};

/// A fallible call with nothing to return but success.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : error_(std::move(failure.text)), ok_(false) {}  // NOLINT(google-explicit-constructor)

    bool ok() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    const std::string& error() const noexcept { return error_; }

private:
    std::string error_;
    bool ok_ = true;
};

}  // namespace lumara
