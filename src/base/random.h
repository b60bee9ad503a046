// Random bytes from libsodium's CSPRNG, and the one start of libsodium for every room.
#pragma once

#include <cstddef>
#include <string>

namespace lumara {

/// Initialises libsodium on first use; false if it cannot be used (no random source).
[[nodiscard]] bool sodiumReady();

/// The most bytes one randomHex call draws.
inline constexpr std::size_t kMostRandomHexBytes = 64;

/// `bytes` (at most kMostRandomHexBytes) random bytes as 2 × `bytes` lower-case hex digits.
/// Drawing cannot fail: without a random source libsodium ends the process, so a caller that
/// must not end it asks sodiumReady first.
[[nodiscard]] std::string randomHex(std::size_t bytes);

}  // namespace lumara
