// Salted password hashes: 80 lowercase hex digits, the 20-byte salt followed by
// SHA-1(salt, 44 zero bytes, password, salt, 44 zero bytes).
// Results: hashPassword 80 or -1; verifyPassword 1 = match, 0 = no match.
// Every function may run on any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ornix {

constexpr int kPasswordSaltSize = 20;                          // random bytes before the digest
constexpr int kPasswordDigestSize = 20;                        // SHA-1
constexpr int kPasswordPadSize = 44;                           // SHA-1 block size less digest size
constexpr int kPasswordHashLength = 2 * (kPasswordSaltSize + kPasswordDigestSize);  // 80 digits
constexpr int kPasswordHashBufferSize = kPasswordHashLength + 1;

// The digest over the first length bytes of password with salt; true on success.
bool computePasswordDigest(const uint8_t salt[kPasswordSaltSize], const void* password, size_t length,
                           uint8_t digest[kPasswordDigestSize]);

// Replaces the first length bytes of buffer (at least 81 bytes) by the hash text with a new
// random salt; returns 80. When no salt or digest can be made, returns -1 and leaves buffer
// the empty text, which no password verifies (never a hash with a predictable salt).
int hashPassword(char* buffer, int length);

// 1 when the 80-digit hash text (either case) matches the first length bytes of password, else 0.
// A text of any other length never matches. The digests are compared in constant time.
int verifyPassword(const char* hash, const char* password, int length);

}  // namespace ornix
