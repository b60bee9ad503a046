// libsodium's start and its random bytes written as hex.
#include "base/random.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <tuple>

namespace lumara {

bool sodiumReady() {
    // sodium_init is idempotent; a failure (no random source) is permanent, so it is kept.
    static const bool kSodiumReady = sodium_init() >= 0;
    return kSodiumReady;
}

std::string randomHex(std::size_t bytes) {
    bytes = std::min(bytes, kMostRandomHexBytes);
    std::ignore = sodiumReady();
    std::array<unsigned char, kMostRandomHexBytes> drawn;
    randombytes_buf(drawn.data(), bytes);
    std::array<char, 2 * kMostRandomHexBytes + 1> hex;
    sodium_bin2hex(hex.data(), hex.size(), drawn.data(), bytes);
    return std::string(hex.data(), 2 * bytes);
}

}  // namespace lumara
