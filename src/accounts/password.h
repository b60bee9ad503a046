// Password hashing: libsodium's Argon2id with a random salt per hash, at OWASP's
// minimum for Argon2id (19 MiB of memory, 2 passes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumara {

/// The memory one hash or one verification takes while it runs: 19 MiB, OWASP's minimum for
/// Argon2id. The hashing workers running at once take this much each.
inline constexpr std::size_t kPasswordHashMemory = 19u * 1024u * 1024u;

/// The encoded hash (algorithm, cost, salt and hash in one string), or nothing if hashing or
/// the random source failed.
[[nodiscard]] std::optional<std::string> hashPassword(std::string_view password);

/// Whether `password` matches `encodedHash`; false for a malformed hash.
[[nodiscard]] bool verifyHash(const std::string& encodedHash, std::string_view password);

/// How many times verifyHash has run the hash function in this process: what a login costs
/// shows in it without a clock.
[[nodiscard]] std::uint64_t hashVerifications() noexcept;

}  // namespace lumara
