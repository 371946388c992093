/*
 * Turns a password into an 80-digit hex text made of a fresh random salt and its salted SHA-1
 * digest, and checks a password against such a text. hashPassword and verifyPassword both go
 * through computePasswordDigest, which feeds salt, zero padding, password, salt and padding again
 * into one digest. verifyPassword recovers the salt from the first 40 digits and compares the
 * recomputed digest with the last 40.
 */
#include "foundation/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "foundation/text_fields.h"

namespace ornix {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// A damaged pair reads as the value of its leading hex digits (or 0), so it
// simply fails to match.
uint8_t readHexPair(const char* pair) {
  int value = 0;
  for (int i = 0; i < 2; ++i) {
    int d = hexDigitValue(pair[i]);
    if (d < 0) break;
    value = value * 16 + d;
  }
  return static_cast<uint8_t>(value);
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

bool computePasswordDigest(const uint8_t salt[kPasswordSaltSize], const void* password, size_t length,
                           uint8_t digest[kPasswordDigestSize]) {
  static const uint8_t kZeros[kPasswordPadSize] = {};
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  unsigned int size = 0;
  // Each step runs only if the one before returned 1, and an empty password adds no update. The
  // final size check treats a digest of any other length as a failure.
  bool ok = EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), salt, kPasswordSaltSize) == 1 &&
            EVP_DigestUpdate(ctx.get(), kZeros, sizeof kZeros) == 1 &&
            (length == 0 || EVP_DigestUpdate(ctx.get(), password, length) == 1) &&
            EVP_DigestUpdate(ctx.get(), salt, kPasswordSaltSize) == 1 &&
            EVP_DigestUpdate(ctx.get(), kZeros, sizeof kZeros) == 1 &&
            EVP_DigestFinal_ex(ctx.get(), digest, &size) == 1 && size == kPasswordDigestSize;
  return ok;
}

int hashPassword(char* buffer, int length) {
  if (length < 0) length = 0;
  uint8_t bytes[kPasswordSaltSize + kPasswordDigestSize];
  bool ok = RAND_bytes(bytes, kPasswordSaltSize) == 1 &&
            computePasswordDigest(bytes, buffer, static_cast<size_t>(length), bytes + kPasswordSaltSize);
  // The plain password must not outlive this call in the buffer.
  if (length > 0) OPENSSL_cleanse(buffer, static_cast<size_t>(length));
  if (!ok) {
    buffer[0] = '\0';
    OPENSSL_cleanse(bytes, sizeof bytes);
    return -1;
  }
  // Each byte becomes two lowercase digits, high nibble first: 0xA7 gives "a7", and the 40 bytes
  // fill buffer[0..79].
  for (size_t i = 0; i < sizeof bytes; ++i) {
    buffer[2 * i] = kHexDigits[bytes[i] >> 4];
    buffer[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  buffer[kPasswordHashLength] = '\0';
  return kPasswordHashLength;
}

int verifyPassword(const char* hash, const char* password, int length) {
  if (!hash) return 0;
  size_t hashLength = 0;
  while (hashLength <= kPasswordHashLength && hash[hashLength]) ++hashLength;
  if (hashLength != kPasswordHashLength) return 0;
  if (length < 0) length = 0;
  uint8_t stored[kPasswordSaltSize + kPasswordDigestSize];
  for (size_t i = 0; i < sizeof stored; ++i) stored[i] = readHexPair(hash + 2 * i);
  uint8_t digest[kPasswordDigestSize];
  if (!computePasswordDigest(stored, password, static_cast<size_t>(length), digest)) return 0;
  // Only the last 20 decoded bytes are compared, because the first 20 served as the salt above.
  int match = CRYPTO_memcmp(digest, stored + kPasswordSaltSize, kPasswordDigestSize) == 0;
  OPENSSL_cleanse(digest, sizeof digest);
  return match;
}

}  // namespace ornix
