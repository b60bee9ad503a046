// Argon2id password hashes through libsodium, at a fixed cost chosen for the bank's logins.
#include "accounts/password.h"

#include <sodium.h>

#include <atomic>

#include "base/random.h"

namespace lumara {

namespace {

// OWASP's minimum for Argon2id: 19 MiB of memory and 2 passes. Each hash and each verification
// costs this much, so it also bounds the memory of the worker pool (pool size x 19 MiB).
constexpr unsigned long long kOpsLimit = 2;
constexpr std::size_t kMemLimit = kPasswordHashMemory;

std::atomic<std::uint64_t> verifications{0};

}  // namespace

std::optional<std::string> hashPassword(std::string_view password) {
    if (!sodiumReady()) return std::nullopt;
    if (password.size() > crypto_pwhash_argon2id_PASSWD_MAX) return std::nullopt;
    char out[crypto_pwhash_argon2id_STRBYTES];
    // An empty view may carry a null pointer; libsodium wants a readable one.
    const char* bytes = password.empty() ? "" : password.data();
    if (crypto_pwhash_argon2id_str(out, bytes, password.size(), kOpsLimit, kMemLimit) != 0) return std::nullopt;
    return std::string(out);
}

bool verifyHash(const std::string& encodedHash, std::string_view password) {
    if (!sodiumReady()) return false;
    // libsodium reads the hash as a C string: a hash holding a NUL would be checked cut short.
    if (encodedHash.find('\0') != std::string::npos) return false;
    const char* bytes = password.empty() ? "" : password.data();
    verifications.fetch_add(1, std::memory_order_relaxed);
    return crypto_pwhash_argon2id_str_verify(encodedHash.c_str(), bytes, password.size()) == 0;
}

std::uint64_t hashVerifications() noexcept { return verifications.load(std::memory_order_relaxed); }

}  // namespace lumara
